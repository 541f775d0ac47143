// Thread fork and rollback on a short-lived fake app-server (tests/fakes/codex), whose
// threads persist in a file shared with the task's own fake servers.
#include <fstream>

#include "drivers/codex/exec/test_fixture.h"

namespace tw::codex {
namespace {

using testing::CodexDriverTest;
using testkit::gone_within;
using testkit::read_jsonl;

TEST(CodexTransientTurns, KeptPerTurnsAndOrdinal) {
  struct Case {
    uint64_t turns, n, fork_drop, rollback_drop;
  };
  const Case cases[] = {
      {5, 2, 2, 3}, {5, 4, 0, 1}, {5, 9, 0, 0}, {0, 0, 0, 0}, {4, 1, 2, 3}, {4, 0, 3, 4}, {1, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.turns) + " turns, N=" + std::to_string(c.n));
    EXPECT_EQ(fork_rollback_turns(c.turns, c.n), c.fork_drop);
    EXPECT_EQ(rollback_turns(c.turns, c.n), c.rollback_drop);
  }
  struct Count {
    const char* json;
    uint64_t want;
  };
  const Count counts[] = {{R"({"thread":{"turns":[1,2,3]}})", 3}, {R"({"thread":{"turns":{}}})", 0},
                          {R"({"thread":{}})", 0},                {R"({"thread":[]})", 0},
                          {"null", 0},                            {R"({"turns":[1]})", 0}};
  for (const auto& c : counts) EXPECT_EQ(thread_turn_count(Json::parse(c.json)), c.want) << c.json;
}

class CodexTransientTest : public CodexDriverTest {
 protected:
  TransientOptions options(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    TransientOptions o;
    o.app = app_.get();
    o.store = store_;
    o.base_env = [this] {
      auto env = platform::Environment::current();
      env.set("FAKE_CODEX_LOG", log_.string());
      return env;
    };
    o.launch.api_key = "sk-t";
    o.cwd = work_.string();
    o.limit = limit;
    return o;
  }
  void threads(const Json& t) { std::ofstream(log_ / "threads.json") << t.dump(); }
  Json threads() { return Json::parse(testkit::read_file(log_ / "threads.json")); }
  void mode(const std::string& m) { std::ofstream(log_ / "transient_mode") << m; }
  std::vector<Json> requests() {
    std::vector<Json> out;
    for (auto& m : read_jsonl(log_ / "in.jsonl")) {
      if (m.contains("id")) out.push_back(m);
    }
    return out;
  }
  std::vector<pid_t> servers() {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator(log_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("start-")) out.push_back(std::stoi(name.substr(6)));
    }
    return out;
  }
  std::string error_of(asio::awaitable<std::string> aw) {
    try {
      run(std::move(aw));
    } catch (const AppError& e) {
      return e.text();
    }
    return "";
  }
};

// The pinned Codex forks through a turn in one step: no second step can fail and leave
// a whole copy of the thread behind.
TEST_F(CodexTransientTest, ForkThroughAnOrdinalNamesItsLastTurn) {
  threads({{"T", 5}});
  std::string forked = run(codex_fork_thread_transient(options(), "T", 2));
  EXPECT_TRUE(forked.starts_with("fork-"));
  EXPECT_EQ(threads()[forked], 3);  // turns 0 to 2
  EXPECT_EQ(threads()["T"], 5);
  auto r = requests();
  ASSERT_EQ(r.size(), 3u);
  std::vector<std::pair<int, std::string>> ids;
  for (auto& m : r) ids.emplace_back(m["id"], m["method"]);
  EXPECT_EQ(ids, (std::vector<std::pair<int, std::string>>{
                     {1, "initialize"}, {2, "thread/read"}, {3, "thread/fork"}}));
  EXPECT_EQ(r[1]["params"], (Json{{"includeTurns", true}, {"threadId", "T"}}));
  EXPECT_EQ(r[2]["params"], (Json{{"lastTurnId", "t2"}, {"threadId", "T"}}));
  for (pid_t p : servers()) EXPECT_TRUE(gone_within(p));

  // Through the last turn or beyond: nothing to roll back.
  fs::remove(log_ / "in.jsonl");
  std::string whole = run(codex_fork_thread_transient(options(), "T", 7));
  EXPECT_EQ(threads()[whole], 5);
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(CodexTransientTest, RollbackInPlace) {
  threads({{"T", 4}});
  run(codex_rollback_thread_transient(options(), "T", 1));
  EXPECT_EQ(threads()["T"], 1);
  auto r = requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1]["method"], "thread/resume");
  EXPECT_EQ(r[2]["id"], 3);
  EXPECT_EQ(r[2]["method"], "thread/revert");
  EXPECT_EQ(r[2]["params"], (Json{{"beforeTurnId", "t1"}, {"threadId", "T"}}));
  fs::remove(log_ / "in.jsonl");
  // An older Codex without "thread/revert" gets the rollback after the refusal.
  testkit::write_file(log_ / "legacy_rollback", "");
  threads({{"T", 4}});
  run(codex_rollback_thread_transient(options(), "T", 2));
  EXPECT_EQ(threads()["T"], 2);
  fs::remove(log_ / "legacy_rollback");
  fs::remove(log_ / "in.jsonl");
  run(codex_rollback_thread_transient(options(), "T", 4));
  EXPECT_EQ(requests().size(), 2u);  // only the resume
}

TEST_F(CodexTransientTest, ErrorTextsAndTimeLimit) {
  threads({{"T", 3}});
  struct Case {
    std::string mode;
    std::string want;
  };
  const Case cases[] = {
      {"error", "app-server 错误 -32600: thread not loaded"},
      {"exit", "app-server stdout EOF(未收到响应)"},
      {"noid", "thread/fork 响应无 thread.id"},
      {"emptyid", "thread/fork 响应无 thread.id"},
      {"numid", "thread/fork 响应无 thread.id"},
  };
  // A refusal that lists every method is cut to its start, on a character's boundary.
  mode("longerror");
  std::string cut = error_of(codex_fork_thread_transient(options(), "T", 0));
  EXPECT_LT(cut.size(), 260u) << cut.size();
  EXPECT_TRUE(cut.starts_with("app-server 错误 -32600: unknown variant, expected one of `method/名名名0`")) << cut;
  EXPECT_TRUE(cut.ends_with("…")) << cut;
  EXPECT_TRUE(is_valid_utf8(cut));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mode(c.mode);
    fs::remove(log_ / "in.jsonl");
    EXPECT_EQ(error_of(codex_fork_thread_transient(options(), "T", 0)), c.want);
    if (c.mode.ends_with("id")) { EXPECT_EQ(requests().size(), 3u); }  // nothing after the fork
  }
  mode("hang");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(codex_fork_thread_transient(options(std::chrono::milliseconds(1500)), "T", 0)),
            "thread/fork 超时");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  try {
    run(codex_rollback_thread_transient(options(std::chrono::milliseconds(1500)), "T", 0));
    ADD_FAILURE() << "expected a time-out";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "thread/rollback 超时");
  }
  for (pid_t p : servers()) EXPECT_TRUE(gone_within(p)) << p;
}

}  // namespace
}  // namespace tw::codex
