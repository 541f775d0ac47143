#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "drivers/dsh/dsh.h"

namespace tw::dsh {
namespace {

namespace asio = boost::asio;

// A conversation of `count` elements: user messages (kinds "user" and "user-rpc" in turn)
// at even positions, replies at odd ones, and every tenth an injected context.
Json conversation(int count) {
  Json events = Json::array();
  int users = 0;
  for (int i = 0; i < count; ++i) {
    Json data;
    std::string type = "user/message";
    if (i % 10 == 9) {
      data = {{"source", {{"kind", "skill-catalog"}}}};
    } else if (i % 2 == 0) {
      data = {{"source", {{"kind", users % 2 == 0 ? "user" : "user-rpc"}}}, {"n", users}};
      ++users;
    } else {
      type = "assistant/message";
      data = Json::object();
    }
    events.push_back({{"seq", i + 1}, {"event", {{"type", type}, {"data", data}}}});
  }
  return events;
}

// The seq of user message n, counted over the whole conversation.
uint64_t seq_of_user(const Json& events, int n) {
  for (const auto& e : events) {
    if (e["event"]["data"].value("n", -1) == n) return e["seq"];
  }
  return 0;
}

struct Server {
  Json events;
  bool repeat_cursor = false;    // answers the first page again whatever is asked
  bool drop_seq = false;         // elements carry no seq
  std::vector<Json> history_calls;
  Json fork_answer = Json{{"sessionId", "forked"}};
  std::optional<uint64_t> forked_at;

  DshRpcCall rpc() {
    return [this](std::string method, Json p) -> asio::awaitable<DshReply> {
      if (method == "session.fork") {
        forked_at = p["atSeq"].get<uint64_t>();
        co_return DshReply::success(fork_answer);
      }
      history_calls.push_back(p);
      const size_t limit = p["maxMessages"];
      std::optional<uint64_t> before;
      if (p.contains("beforeSeq") && !repeat_cursor) before = p["beforeSeq"].get<uint64_t>();
      Json chosen = Json::array();
      for (const auto& e : events) {
        if (!before || e["seq"].get<uint64_t>() < *before) chosen.push_back(e);
      }
      Json page = Json::array();
      const size_t start = chosen.size() > limit ? chosen.size() - limit : 0;
      for (size_t i = start; i < chosen.size(); ++i) {
        Json e = chosen[i];
        if (drop_seq) e.erase("seq");
        page.push_back(e);
      }
      co_return DshReply::success(Json{{"events", page}, {"hasMore", start > 0}});
    };
  }
};

std::string fork(Server& server, uint64_t n) {
  asio::io_context io;
  auto f = asio::co_spawn(io, dsh_fork_session(server.rpc(), "ses", n), asio::use_future);
  io.run();
  try {
    return f.get();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(DshFork, FindsTheUserMessageAcrossPages) {
  // 300 elements: 6 pages of 50, 135 user messages.
  Json events = conversation(300);
  int users = 0;
  for (const auto& e : events) users += e["event"]["data"].contains("n");
  struct Case { const char* name; int n; };
  for (const Case& c : {Case{"first", 0}, Case{"49", 49}, Case{"50", 50}, Case{"51", 51}, Case{"last", users - 1}}) {
    SCOPED_TRACE(c.name);
    Server server{events};
    EXPECT_EQ(fork(server, c.n), "forked");
    EXPECT_EQ(server.forked_at, seq_of_user(events, c.n));
    // Walked back to the first page, each page before the smallest seq of the last.
    ASSERT_EQ(server.history_calls.size(), 6u);
    EXPECT_FALSE(server.history_calls[0].contains("beforeSeq"));
    EXPECT_EQ(server.history_calls[1]["beforeSeq"], 251);
    EXPECT_EQ(server.history_calls[0]["maxMessages"], 50);
  }
}

TEST(DshFork, RefusalsAndBadPages) {
  struct Case { const char* name; int count; uint64_t n; std::function<void(Server&)> change; std::string expect; size_t calls; };
  const std::vector<Case> cases = {
      {"one page, message past the last", 3, 2, nullptr, "error: invalid input: 无法定位第 3 条用户消息，可能历史已压缩", 1},
      {"more than 40 pages", 2100, 0, nullptr, "error: invalid input: 无法定位第 1 条用户消息：历史分页超过 40 页上限", 40},
      {"exactly 40 pages", 2000, 0, nullptr, "forked", 40},
      {"a server that repeats the cursor", 300, 0, [](Server& s) { s.repeat_cursor = true; },
       "error: invalid input: 无法定位第 1 条用户消息，可能历史已压缩", 2},
      {"elements without seq", 300, 0, [](Server& s) { s.drop_seq = true; },
       "error: invalid input: 无法定位第 1 条用户消息，可能历史已压缩", 1},
      {"elements without seq on a single page", 3, 0, [](Server& s) { s.drop_seq = true; },
       "error: invalid input: 无法定位第 1 条用户消息，可能历史已压缩", 1},
      {"fork answer without sessionId", 3, 0, [](Server& s) { s.fork_answer = Json{{"id", "x"}}; },
       "error: internal: dsh session.fork 响应缺 sessionId", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server{conversation(c.count)};
    if (c.change) c.change(server);
    EXPECT_EQ(fork(server, c.n), c.expect);
    EXPECT_EQ(server.history_calls.size(), c.calls);
  }
}

TEST(DshFork, PageSteps) {
  struct Case { const char* name; Json events; bool more; std::optional<uint64_t> cursor; DshHistoryStep::Kind kind; uint64_t before; };
  const std::vector<Case> cases = {
      {"no more pages", Json::parse(R"([{"seq":5}])"), false, std::nullopt, DshHistoryStep::kStart, 0},
      {"empty page", Json::array(), true, std::nullopt, DshHistoryStep::kStart, 0},
      {"events not an array", Json::object(), true, std::nullopt, DshHistoryStep::kStart, 0},
      {"smallest seq, bad ones ignored", Json::parse(R"([{"seq":9},{"seq":-1},{"seq":2.5},{"seq":7},{}])"), true, std::nullopt, DshHistoryStep::kContinue, 7},
      {"seq inside the event", Json::parse(R"([{"event":{"seq":4}},{"seq":6}])"), true, std::nullopt, DshHistoryStep::kContinue, 4},
      {"no usable seq", Json::parse(R"([{"seq":"3"},{"seq":null}])"), true, std::nullopt, DshHistoryStep::kExhausted, 0},
      {"cursor does not move", Json::parse(R"([{"seq":7}])"), true, 7, DshHistoryStep::kExhausted, 0},
      {"cursor moves", Json::parse(R"([{"seq":3}])"), true, 7, DshHistoryStep::kContinue, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = next_dsh_history_step(c.events, c.more, c.cursor);
    EXPECT_EQ(step.kind, c.kind);
    EXPECT_EQ(step.before_seq, c.before);
  }
  // User messages: none, "user", "user-rpc" and no data count; injected context does not;
  // a target without seq is not skipped over.
  Json events = Json::parse(R"([
    {"seq":1,"event":{"type":"user/message","data":{"source":{"kind":"plugin"}}}},
    {"seq":2,"event":{"type":"user/message"}},
    {"seq":3,"event":{"type":"assistant/message"}},
    {"seq":4,"event":{"type":"user/message","data":{"source":{"kind":"user-rpc"}}}},
    {"event":{"type":"user/message","data":{"source":{"kind":"user"}}}},
    {"seq":6,"event":{"type":"user/message","data":{"source":{"kind":7}}}}])");
  EXPECT_EQ(locate_dsh_user_message(events, 0), 2u);
  EXPECT_EQ(locate_dsh_user_message(events, 1), 4u);
  EXPECT_EQ(locate_dsh_user_message(events, 2), std::nullopt);
  EXPECT_EQ(locate_dsh_user_message(events, 3), 6u);
  EXPECT_EQ(locate_dsh_user_message(events, 4), std::nullopt);
}

}  // namespace
}  // namespace tw::dsh
