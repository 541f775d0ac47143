// Each recorded dsh session (tests/fixtures/dsh/*.json, the same files the fake `dsh web`
// plays) is mapped live and converted from its stored history; both must show the same
// texts, tool calls and results.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "drivers/dsh/dsh.h"

namespace tw::dsh {
namespace {

namespace fs = std::filesystem;
namespace ev = session::ev;
namespace hist = session::hist;

fs::path fixture_dir() { return fs::path(TW_SOURCE_DIR) / "tests" / "fixtures" / "dsh"; }

Json read_json(const fs::path& p) {
  std::ifstream in(p);
  return Json::parse(in);
}

// What a person reads, per owner ("" for the main session, else the sub-agent's call).
struct Shown {
  std::vector<std::string> texts;          // "thinking:..." / "assistant:..." / "context:..."
  std::vector<std::string> tool_calls;     // id name input
  std::map<std::string, std::string> results;  // id -> (error flag) text
  bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& s, std::ostream* os) {
  for (const auto& t : s.texts) *os << "\n  text " << t;
  for (const auto& t : s.tool_calls) *os << "\n  call " << t;
  for (const auto& [id, r] : s.results) *os << "\n  result " << id << " " << r;
}

std::string call_text(const std::string& id, const std::string& name, const Json& input) {
  return id + " " + name + " " + input.dump();
}

// Plays the frames through the mapping, keeping the routing tables as the task handler
// does: a subagent call becomes the task's pending call, an announced sub-agent is filed
// under it.
std::map<std::string, Shown> live(const Json& fixture) {
  DshRoutes routes;
  const int64_t task = 1;
  routes.sessions[fixture["sessionId"].get<std::string>()] = task;
  std::map<std::string, Shown> shown;
  std::map<std::string, std::string> open_text;  // owner -> kind of the text block being streamed
  for (const auto& frame : fixture["frames"]) {
    const Json& payload = frame["payload"];
    if (frame["stream"] == "host") {
      if (payload.value("type", "") == "host/session-added" && payload.value("origin", "") == "subagent") {
        std::string child = payload["sessionId"];
        routes.subagent_parents[child] = payload["parentSessionId"];
        if (auto it = routes.pending_subagent_call.find(task); it != routes.pending_subagent_call.end()) {
          routes.subagent_tool_calls[child] = it->second;
        }
      }
      continue;
    }
    // A whole message closes the block its chunks streamed (it is stored as one entry).
    if (payload.contains("event") && payload["event"].value("type", "") == "assistant/message") open_text.clear();
    for (auto& [t, action] : map_dsh_event(routes, frame.value("rpcId", "rpc"), payload)) {
      const auto* emit = std::get_if<act::Emit>(&action);
      if (emit == nullptr) continue;
      std::visit(
          [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::AssistantText> || std::is_same_v<E, ev::Thinking>) {
              const std::string owner = e.parent_tool_use_id.value_or("");
              const std::string kind = std::is_same_v<E, ev::Thinking> ? "thinking:" : "assistant:";
              auto& texts = shown[owner].texts;
              if (open_text[owner] == kind) {
                texts.back() += e.text;
              } else {
                texts.push_back(kind + e.text);
                open_text[owner] = kind;
              }
              return;
            } else if constexpr (std::is_same_v<E, ev::ToolUse>) {
              shown[e.parent_tool_use_id.value_or("")].tool_calls.push_back(
                  call_text(e.tool_use_id, e.name, *e.input));
              if (e.name == "subagent" || e.name == "subagent_fork") routes.pending_subagent_call[t] = e.tool_use_id;
            } else if constexpr (std::is_same_v<E, ev::ToolResult>) {
              shown[e.parent_tool_use_id.value_or("")].results[e.tool_use_id] = (e.is_error ? "! " : "") + e.content;
            } else if constexpr (std::is_same_v<E, ev::ContextInjection>) {
              Json items = Json::array();
              for (const auto& i : e.items) items.push_back({i.name, i.text});
              shown[""].texts.push_back("context:" + e.label + "|" + e.source + "|" + items.dump() + "|" + e.text);
            }
            // Any other event ends a streamed text block of every owner.
            open_text.clear();
          },
          emit->event);
      if (!std::holds_alternative<ev::AssistantText>(emit->event) && !std::holds_alternative<ev::Thinking>(emit->event)) {
        open_text.clear();
      }
    }
  }
  // Results of calls never shown as tool calls (the question's own call) have no row.
  for (auto& [owner, s] : shown) {
    std::erase_if(s.results, [&](const auto& r) {
      return std::none_of(s.tool_calls.begin(), s.tool_calls.end(),
                          [&](const std::string& c) { return c.rfind(r.first + " ", 0) == 0; });
    });
  }
  return shown;
}

// The stored history of a session: the user's prompt, then every event of that session.
Json history_of(const Json& fixture, const std::string& session, bool with_prompt) {
  Json elements = Json::array();
  int64_t seq = 0;
  if (with_prompt) {
    elements.push_back({{"seq", seq++},
                        {"event", {{"type", "user/message"},
                                   {"data", {{"source", {{"kind", "user-rpc"}}},
                                             {"content", {{{"type", "text"}, {"text", fixture["prompt"]}}}}}}}}});
  }
  for (const auto& frame : fixture["frames"]) {
    const Json& p = frame["payload"];
    if (frame["stream"] == "mux" && p.value("type", "") == "session/event" && p.value("sessionId", "") == session) {
      elements.push_back({{"seq", seq++}, {"event", p["event"]}});
    }
  }
  return elements;
}

std::map<std::string, Shown> loaded(const Json& fixture) {
  const std::string main = fixture["sessionId"];
  auto entries = dsh_history_events(history_of(fixture, main, true));
  EXPECT_TRUE(!entries.empty() && std::holds_alternative<hist::User>(entries.front()));
  // Sub-agents in the order the host announced them, under the subagent calls in order.
  auto calls = dsh_subagent_call_ids(entries);
  size_t i = 0;
  for (const auto& frame : fixture["frames"]) {
    const Json& p = frame["payload"];
    if (frame["stream"] != "host" || p.value("type", "") != "host/session-added" || i >= calls.size()) continue;
    auto child = rewrite_dsh_child_history(dsh_history_events(history_of(fixture, p["sessionId"], false)), calls[i++]);
    entries.insert(entries.end(), child.begin(), child.end());
  }
  std::map<std::string, Shown> shown;
  for (const auto& entry : entries) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, hist::Thinking> || std::is_same_v<E, hist::Assistant>) {
            shown[e.parent_tool_use_id.value_or("")].texts.push_back(
                (std::is_same_v<E, hist::Thinking> ? "thinking:" : "assistant:") + e.text);
          } else if constexpr (std::is_same_v<E, hist::ToolCall>) {
            auto& s = shown[e.parent_tool_use_id.value_or("")];
            s.tool_calls.push_back(call_text(e.tool_use_id, e.name, e.input.value()));
            if (e.result) s.results[e.tool_use_id] = (e.is_error ? "! " : "") + *e.result;
          } else if constexpr (std::is_same_v<E, hist::ContextInjection>) {
            Json items = Json::array();
            for (const auto& i : e.items) items.push_back({i.name, i.text});
            shown[""].texts.push_back("context:" + e.label + "|" + e.source + "|" + items.dump() + "|" + e.text);
          }
        },
        entry);
  }
  return shown;
}

TEST(DshFixtures, LiveEqualsLoaded) {
  size_t count = 0;
  for (const auto& file : fs::directory_iterator(fixture_dir())) {
    if (file.path().extension() != ".json") continue;
    SCOPED_TRACE(file.path().filename().string());
    ++count;
    Json fixture = read_json(file.path());
    auto from_live = live(fixture);
    auto from_history = loaded(fixture);
    EXPECT_EQ(from_live, from_history);
    EXPECT_FALSE(from_live[""].texts.empty() && from_live[""].tool_calls.empty());
  }
  EXPECT_GE(count, 7u);
}

// The fixtures are also the protocol the fake server speaks: each one is checked for the
// things that make a turn complete and that a test relies on.
TEST(DshFixtures, EveryTurnEndsAndOpensWhatItAwaits) {
  for (const auto& file : fs::directory_iterator(fixture_dir())) {
    if (file.path().extension() != ".json") continue;
    SCOPED_TRACE(file.path().filename().string());
    Json fixture = read_json(file.path());
    DshRoutes routes;
    routes.sessions[fixture["sessionId"]] = 1;
    size_t ends = 0;
    for (const auto& frame : fixture["frames"]) {
      const Json& payload = frame["payload"];
      // A sub-agent's prompts go to the task of its parent.
      if (payload.value("type", "") == "host/session-added" &&
          payload.value("origin", "") == "subagent")
        routes.subagent_parents[payload["sessionId"]] = payload["parentSessionId"];
      if (frame["stream"] != "mux") continue;
      auto actions = map_dsh_event(routes, frame.value("rpcId", "rpc"), payload);
      for (const auto& [t, a] : actions) ends += std::holds_alternative<act::EndTurn>(a);
      if (frame.contains("await")) {
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<act::OpenInteraction>(actions[0].second));
      }
    }
    EXPECT_EQ(ends, 1u);
  }
}

}  // namespace
}  // namespace tw::dsh
