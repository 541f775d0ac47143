// A Codex task through the real program: send_message from a WebSocket client starts the
// fake app-server of tests/fakes/codex, its notifications come back as event/<taskId>,
// approvals are answered by request id, a server that dies mid-turn ends the turn as an
// error, stop and interrupt act on the live server, and no server outlives delete_task
// or a SIGKILL of TarnWheel.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class CodexE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    fs::create_directories(log_);
  }

  void start() {
    program_.emplace(root_.path(), std::vector<std::string>{},
                     std::map<std::string, std::string>{{"FAKE_CODEX_LOG", log_.string()}});
    ws_.emplace(program_->port(), window_options(*program_));
    ok("set_cli_path", {{"kind", "codex"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/codex/codex"}});
    Json workspace = ok("open_workspace", {{"path", work_.string()}});
    workspace_ = workspace["id"];
    task_ = new_task();
  }

  int64_t new_task() {
    Json task = ok("create_task", {{"workspaceId", workspace_},
                                   {"title", "codex"},
                                   {"model", "sonnet"},
                                   {"effort", "high"},
                                   {"permissionMode", "default"},
                                   {"cliKind", "codex"}});
    return task["id"];
  }

  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 30s); }

  Json send(const std::string& text) {
    Json part = {{"kind", "text"}, {"text", text}};
    return ws_->call("send_message", {{"taskId", task_}, {"parts", {part}}, {"displaySegments", {part}}}, 30s);
  }

  Json wait_event(const std::function<bool(const Json&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (!e) continue;
      seen_.push_back(*e);
      if (pred(*e)) return *e;
    }
    ADD_FAILURE() << "event not seen";
    return nullptr;
  }
  std::function<bool(const Json&)> display(const std::string& kind) {
    return [this, kind](const Json& e) {
      return e.value("event", "") == "event/" + std::to_string(task_) &&
             e.value("payload", Json::object()).value("kind", "") == kind;
    };
  }
  std::function<bool(const Json&)> status(const std::string& s) {
    return [this, s](const Json& e) {
      Json p = e.value("payload", Json::object());
      return e.value("event", "") == "task/status" && p.value("taskId", int64_t{-1}) == task_ &&
             p.value("status", "") == s;
    };
  }

  // The pids of the fake servers started so far.
  std::vector<pid_t> servers() {
    std::vector<pid_t> out;
    for (auto& entry : fs::directory_iterator(log_)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("start-")) out.push_back(std::stoi(name.substr(6)));
    }
    return out;
  }

  std::vector<Json> received() { return testkit::read_jsonl(log_ / "in.jsonl"); }

  TempDir root_;
  fs::path work_ = root_.path() / "work";
  fs::path log_ = root_.path() / "fake-log";
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  std::vector<Json> seen_;
  int64_t workspace_ = 0, task_ = 0;
};

TEST_F(CodexE2eTest, SendApprovalsCrashStopInterrupt) {
  start();
  // A turn: the streamed text, then idle.
  EXPECT_TRUE(send("hi").contains("ok"));
  ASSERT_FALSE(wait_event(status("running")).is_null());
  ASSERT_FALSE(wait_event(display("assistant_text")).is_null());
  ASSERT_FALSE(wait_event(status("idle")).is_null());

  // Two approvals at once, each answered by its own id; only "allow" accepts.
  EXPECT_TRUE(send("APPROVE2").contains("ok"));
  ASSERT_FALSE(wait_event([&](const Json& e) {
                 return display("permission_request")(e) && e["payload"].value("request_id", "") == "901";
               }).is_null());
  ok("respond_permission", {{"taskId", task_}, {"requestId", "12345"}, {"behavior", "allow"}});
  ok("respond_permission", {{"taskId", task_}, {"requestId", "901"}, {"behavior", "Allow"}});
  ok("respond_permission", {{"taskId", task_}, {"requestId", "900"}, {"behavior", "allow"}});
  ASSERT_FALSE(wait_event([&](const Json& e) {
                 return display("assistant_text")(e) && e["payload"].value("text", "") == "decisions: accept,decline";
               }).is_null());
  ASSERT_FALSE(wait_event(status("idle")).is_null());
  size_t answers = 0;
  for (auto& m : received()) answers += !m.contains("method");
  EXPECT_EQ(answers, 2u);  // the unknown id wrote nothing

  // The server dies mid-turn: a note, a failed result and the error status.
  EXPECT_TRUE(send("CRASH").contains("ok"));
  ASSERT_FALSE(wait_event(display("system_note")).is_null());
  ASSERT_FALSE(wait_event(status("error")).is_null());
  bool failed_result = false;
  for (auto& e : seen_) failed_result = failed_result || (display("result")(e) && e["payload"].value("is_error", false));
  EXPECT_TRUE(failed_result);

  // Interrupt: the live turn is interrupted and ends.
  EXPECT_TRUE(send("WAIT").contains("ok"));
  ASSERT_FALSE(wait_event(status("running")).is_null());
  ASSERT_FALSE(wait_event(display("assistant_text")).is_null());
  EXPECT_TRUE(ok("interrupt_task", {{"taskId", task_}}).is_null());
  ASSERT_FALSE(wait_event(status("idle")).is_null());
  bool interrupted = false;
  for (auto& m : received()) interrupted = interrupted || m.value("method", "") == "turn/interrupt";
  EXPECT_TRUE(interrupted);

  // Stop: the server and what it started are gone; the task is idle.
  EXPECT_TRUE(send("SPAWN_CHILD").contains("ok"));
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(log_ / "child.pid"); }));
  pid_t child = std::stoi(testkit::read_file(log_ / "child.pid"));
  EXPECT_TRUE(ok("stop_task", {{"taskId", task_}}).is_null());
  EXPECT_TRUE(testkit::gone_within(child));
  for (pid_t p : servers()) EXPECT_TRUE(testkit::gone_within(p)) << p;

  Json listed = ok("list_tasks", {{"workspaceId", workspace_}});
  for (const auto& t : listed) {
    if (t["id"] == task_) {
      EXPECT_EQ(t["status"], "idle");
      EXPECT_TRUE(t.value("codex_thread_id", Json()).is_string()) << t.dump();
    }
  }
}

// A skill picked in the palette reaches Codex as a skill item beside the text.
TEST_F(CodexE2eTest, APaletteSkillGoesAsASkillItem) {
  testkit::write_file(work_ / ".codex" / "skills" / "lint" / "SKILL.md", "---\nname: lint\n---\nLint it.\n");
  start();
  Json text = {{"kind", "text"}, {"text", "/lint the code"}};
  Json segments = Json::array({{{"kind", "cmd"}, {"name", "lint"}}, {{"kind", "text"}, {"text", " the code"}}});
  Json r = ws_->call("send_message", {{"taskId", task_}, {"parts", {text}}, {"displaySegments", segments}}, 30s);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  wait_event(display("result"));
  std::optional<Json> input;
  for (auto& m : received())
    if (m.value("method", "") == "turn/start") input = m["params"]["input"];
  ASSERT_TRUE(input.has_value());
  bool skill = false;
  for (auto& item : *input) {
    if (item.value("type", "") != "skill") continue;
    skill = true;
    EXPECT_EQ(item["name"], "lint");
    EXPECT_EQ(fs::path(item["path"].get<std::string>()).filename(), "SKILL.md");
  }
  EXPECT_TRUE(skill) << input->dump();
}

TEST_F(CodexE2eTest, NoServerOutlivesDeleteOrAKilledProgram) {
  start();
  EXPECT_TRUE(send("SPAWN_CHILD").contains("ok"));
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(log_ / "child.pid"); }));
  pid_t child = std::stoi(testkit::read_file(log_ / "child.pid"));
  ASSERT_EQ(servers().size(), 1u);
  pid_t server = servers()[0];
  EXPECT_TRUE(ok("delete_task", {{"taskId", task_}}).is_null());
  EXPECT_TRUE(testkit::gone_within(server));
  EXPECT_TRUE(testkit::gone_within(child));

  fs::remove(log_ / "child.pid");
  task_ = new_task();
  EXPECT_TRUE(send("SPAWN_CHILD").contains("ok"));
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(log_ / "child.pid"); }));
  pid_t child2 = std::stoi(testkit::read_file(log_ / "child.pid"));
  pid_t server2 = 0;
  for (pid_t p : servers()) {
    if (p != server) server2 = p;
  }
  ASSERT_GT(server2, 0);
  ::kill(program_->pid(), SIGKILL);
  EXPECT_TRUE(testkit::gone_within(server2, 10s));
  EXPECT_TRUE(testkit::gone_within(child2, 10s));
  ws_.reset();
  program_->wait_for_exit(5s);
}

// A turn whose server dies: the rollout Codex keeps holds no end of it, and the note the chat
// ended it with reads back there, once, after a reload and after a restart, before the next
// turn on the resumed thread. The fake keeps no rollout: the test writes the one Codex would.
TEST_F(CodexE2eTest, ACrashNoteReadsBackAtTheEndOfItsTurn) {
  start();
  std::vector<std::string> live;
  uint32_t ordinal = 0;
  for (const char* text : {"CRASH", "hi"}) {
    Json part = {{"kind", "text"}, {"text", text}};
    EXPECT_TRUE(ws_->call("send_message",
                          {{"taskId", task_},
                           {"parts", {part}},
                           {"displaySegments", {part}},
                           {"userOrdinal", ordinal++}},
                          30s)
                    .contains("ok"));
    live.push_back(std::string("user ") + text);
    const size_t mark = seen_.size();
    ASSERT_FALSE(wait_event(display("result")).is_null());
    for (size_t i = mark; i < seen_.size(); ++i)
      if (display("system_note")(seen_[i]))
        live.push_back("note " + seen_[i]["payload"].value("text", ""));
  }
  ASSERT_EQ(live.size(), 3u) << ::testing::PrintToString(live);
  EXPECT_TRUE(live[1].starts_with("note Codex 进程意外退出")) << live[1];
  std::string thread;
  for (const auto& t : ok("list_tasks", {{"workspaceId", workspace_}}))
    if (t["id"] == task_) thread = t.value("codex_thread_id", "");
  ASSERT_FALSE(thread.empty());
  auto event = [](const Json& payload) {
    return Json{{"timestamp", "2026-12-29T10:00:00.000Z"},
                {"type", "event_msg"},
                {"payload", payload}}
               .dump() +
           "\n";
  };
  testkit::write_file(root_.path() / "home" / ".codex" / "sessions" / "2026" / "12" / "29" /
                          ("rollout-2026-12-29T10-00-00-" + thread + ".jsonl"),
                      Json{{"timestamp", "2026-12-29T10:00:00.000Z"},
                           {"type", "session_meta"},
                           {"payload", {{"id", thread}, {"cwd", work_.string()}}}}
                              .dump() +
                          "\n" + event({{"type", "task_started"}, {"turn_id", "t0"}}) +
                          event({{"type", "user_message"}, {"message", "CRASH"}}) +
                          event({{"type", "task_started"}, {"turn_id", "t1"}}) +
                          event({{"type", "user_message"}, {"message", "hi"}}) +
                          event({{"type", "agent_message"}, {"message", "hello"}}) +
                          event({{"type", "task_complete"}, {"turn_id", "t1"}}));
  auto loaded = [&] {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task_}})) {
      if (e["role"] == "user") out.push_back("user " + e.value("text", ""));
      if (e["role"] == "system_note") out.push_back("note " + e.value("text", ""));
    }
    return out;
  };
  EXPECT_EQ(loaded(), live);
  const int64_t task = task_;
  ws_.reset();
  program_.reset();
  start();
  task_ = task;
  EXPECT_EQ(loaded(), live) << "after a restart";
}

// A server that dies while a command runs: the command's card ends live as failed with the
// server, never as the user's interrupt, and the rollout, which holds the call without its
// output and no end of the turn, reads back so, after a reload and after a restart, with no
// interrupt note of its own. The fake keeps no rollout: the test writes the one Codex would.
TEST_F(CodexE2eTest, ACallCutByACrashReadsBackFailedWithIt) {
  start();
  Json part = {{"kind", "text"}, {"text", "CRASH_IN_CALL"}};
  ASSERT_TRUE(ws_->call("send_message",
                        {{"taskId", task_},
                         {"parts", {part}},
                         {"displaySegments", {part}},
                         {"userOrdinal", 0}},
                        30s)
                  .contains("ok"));
  ASSERT_FALSE(wait_event(display("result")).is_null());
  std::vector<std::string> live = {"user CRASH_IN_CALL"};
  std::string call;
  for (const auto& e : seen_) {
    const Json p = e.value("payload", Json::object());
    if (display("tool_use")(e)) call = p.value("tool_use_id", "");
    if (display("tool_result")(e))
      live.push_back("tool " + p.value("tool_use_id", "") + " " + p.value("content", "") +
                     (p.value("is_error", false) ? " failed" : " done"));
    if (display("system_note")(e)) live.push_back("note " + p.value("text", ""));
  }
  ASSERT_FALSE(call.empty());
  ASSERT_EQ(live.size(), 3u) << ::testing::PrintToString(live);
  EXPECT_EQ(live[1], "tool " + call + " 智能体已退出，调用中断 failed");
  EXPECT_TRUE(live[2].starts_with("note Codex 进程意外退出")) << live[2];
  std::string thread;
  for (const auto& t : ok("list_tasks", {{"workspaceId", workspace_}}))
    if (t["id"] == task_) thread = t.value("codex_thread_id", "");
  ASSERT_FALSE(thread.empty());
  auto record = [](const char* type, const Json& payload) {
    return Json{{"timestamp", "2026-12-29T10:00:00.000Z"}, {"type", type}, {"payload", payload}}
               .dump() +
           "\n";
  };
  testkit::write_file(
      root_.path() / "home" / ".codex" / "sessions" / "2026" / "12" / "29" /
          ("rollout-2026-12-29T10-00-00-" + thread + ".jsonl"),
      record("session_meta", {{"id", thread}, {"cwd", work_.string()}}) +
          record("event_msg", {{"type", "task_started"}, {"turn_id", "t0"}}) +
          record("event_msg", {{"type", "user_message"}, {"message", "CRASH_IN_CALL"}}) +
          record("response_item", {{"type", "function_call"},
                                   {"call_id", call},
                                   {"name", "exec_command"},
                                   {"arguments", R"({"cmd":"sleep 300"})"}}));
  auto loaded = [&] {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task_}})) {
      if (e["role"] == "user") out.push_back("user " + e.value("text", ""));
      if (e["role"] == "tool_call")
        out.push_back("tool " + e.value("tool_use_id", "") + " " +
                      (e["result"].is_string() ? e["result"].get<std::string>() : "(running)") +
                      (e.value("is_error", false) ? " failed" : " done"));
      if (e["role"] == "system_note") out.push_back("note " + e.value("text", ""));
    }
    return out;
  };
  EXPECT_EQ(loaded(), live);
  const int64_t task = task_;
  ws_.reset();
  program_.reset();
  start();
  task_ = task;
  EXPECT_EQ(loaded(), live) << "after a restart";
}

// Fork to a new task and edit-and-resend through the commands, on the fake's threads:
// the new task gets the forked thread, the rolled-back thread keeps its first N turns,
// and a server that fails or never answers leaves no task and no process behind.
TEST_F(CodexE2eTest, ForkAndRollbackThroughTheCommands) {
  start();
  for (const char* text : {"one", "two", "three"}) {
    EXPECT_TRUE(send(text).contains("ok"));
    ASSERT_FALSE(wait_event(status("idle")).is_null());
  }
  Json listed = ok("list_tasks", {{"workspaceId", workspace_}});
  std::string thread;
  for (const auto& t : listed) {
    if (t["id"] == task_) thread = t.value("codex_thread_id", "");
  }
  ASSERT_FALSE(thread.empty());
  auto turns = [&](const std::string& id) {
    return Json::parse(testkit::read_file(log_ / "threads.json")).value(id, -1);
  };
  EXPECT_EQ(turns(thread), 3);

  Json created = ok("fork_task_to_new_session", {{"taskId", task_}, {"throughUserOrdinal", 1}});
  ASSERT_TRUE(created.is_object());
  std::string forked = created.value("codex_thread_id", "");
  EXPECT_TRUE(forked.starts_with("fork-")) << created.dump();
  EXPECT_EQ(created["title"], "codex（分叉）");
  EXPECT_EQ(turns(forked), 2);
  EXPECT_EQ(turns(thread), 3);
  bool listed_new = false;
  for (const auto& t : ok("list_tasks", {{"workspaceId", workspace_}})) {
    listed_new = listed_new || (t["id"] == created["id"] && t.value("codex_thread_id", "") == forked);
  }
  EXPECT_TRUE(listed_new);

  EXPECT_TRUE(ok("fork_session_at_user_message", {{"taskId", task_}, {"userMessageIndex", 1}}).is_null());
  EXPECT_EQ(turns(thread), 1);
  // The next send continues the rolled-back thread on a new server.
  EXPECT_TRUE(send("four").contains("ok"));
  ASSERT_FALSE(wait_event(status("idle")).is_null());
  EXPECT_EQ(turns(thread), 2);

  // An error answer: no new task.
  std::ofstream(log_ / "transient_mode") << "error";
  size_t before = ok("list_tasks", {{"workspaceId", workspace_}}).size();
  Json failed = ws_->call("fork_task_to_new_session", {{"taskId", task_}, {"throughUserOrdinal", 0}}, 30s);
  EXPECT_EQ(failed.value("err", ""), "internal: app-server 错误 -32600: thread not loaded") << failed.dump();
  EXPECT_EQ(ok("list_tasks", {{"workspaceId", workspace_}}).size(), before);

  Json refused = ws_->call("fork_session_at_user_message", {{"taskId", task_}, {"userMessageIndex", 0}}, 30s);
  EXPECT_EQ(refused.value("err", ""), "internal: app-server 错误 -32600: thread not loaded") << refused.dump();
  EXPECT_EQ(turns(thread), 2);  // untouched

  // A server that never answers: the time limit, and the server is gone.
  std::ofstream(log_ / "transient_mode", std::ios::trunc) << "hang";
  Json late = ws_->call("fork_session_at_user_message", {{"taskId", task_}, {"userMessageIndex", 0}}, 40s);
  EXPECT_EQ(late.value("err", ""), "internal: thread/rollback 超时") << late.dump();
  Json late_fork = ws_->call("fork_task_to_new_session", {{"taskId", task_}, {"throughUserOrdinal", 0}}, 40s);
  EXPECT_EQ(late_fork.value("err", ""), "internal: thread/fork 超时") << late_fork.dump();
  EXPECT_EQ(ok("list_tasks", {{"workspaceId", workspace_}}).size(), before);
  for (pid_t p : servers()) EXPECT_TRUE(testkit::gone_within(p)) << p;
  fs::remove(log_ / "transient_mode");
}

}  // namespace
}  // namespace tw::testing
