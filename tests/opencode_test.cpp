// OpenCode tasks through the real program: a WebSocket client sends messages to OpenCode
// tasks whose server is the fake `opencode serve` (tests/fakes/opencode), answers its
// permission requests, stops and interrupts turns; after the program exits no server of
// it is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class OpencodeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(work_); }

  Json wait_event(WsClient& ws, const std::function<bool(const Json&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws.next_event(500ms);
      if (!e) continue;
      seen_.push_back(*e);
      if (pred(*e)) return *e;
    }
    ADD_FAILURE() << "event not seen";
    return nullptr;
  }
  std::function<bool(const Json&)> display(int64_t task, const std::string& kind) {
    return [task, kind](const Json& e) {
      return e["event"] == "event/" + std::to_string(task) && e["payload"].value("kind", "") == kind;
    };
  }
  std::function<bool(const Json&)> status(int64_t task, const std::string& s) {
    return [task, s](const Json& e) {
      return e["event"] == "task/status" && e["payload"]["taskId"] == task && e["payload"]["status"] == s;
    };
  }
  std::vector<std::string> kinds(int64_t task) {
    std::vector<std::string> out;
    for (const auto& e : seen_) {
      if (e["event"] == "event/" + std::to_string(task)) out.push_back(e["payload"].value("kind", ""));
    }
    return out;
  }
  void send_async(WsClient& ws, int64_t task, const std::string& text) {
    Json part = {{"kind", "text"}, {"text", text}};
    ws.send_text(Json{{"id", next_raw_id_++},
                      {"cmd", "send_message"},
                      {"args", {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}}}}
                     .dump());
  }

  TempDir root_;
  fs::path work_ = root_.path() / "work";
  fs::path log_ = root_.path() / "fake-opencode.log";
  std::vector<Json> seen_;
  long next_raw_id_ = 90000;
};

TEST_F(OpencodeProgramTest, TurnsPermissionsStopInterruptAndExit) {
  std::vector<pid_t> servers;
  {
    Program program(root_.path(), {}, {{"FAKE_OPENCODE_LOG", log_.string()}});
    WsClient ws(program.port(), window_options(program));
    auto ok = [&](const std::string& cmd, const Json& args) { return ws.ok(cmd, args, 60s); };
    ok("set_cli_path", {{"kind", "opencode"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/opencode/opencode"}});
    Json workspace = ok("open_workspace", {{"path", work_.string()}});
    auto make_task = [&](const char* title) -> int64_t {
      return ok("create_task", {{"workspaceId", workspace["id"]},
                                {"title", title},
                                {"model", "sonnet"},
                                {"effort", "high"},
                                {"permissionMode", "default"},
                                {"cliKind", "opencode"}})["id"];
    };
    int64_t task = make_task("oc");
    int64_t other = make_task("oc2");

    // A plain turn: the send answers once the turn is over.
    Json text = {{"kind", "text"}, {"text", "hello"}};
    EXPECT_TRUE(ok("send_message", {{"taskId", task}, {"parts", {text}}, {"displaySegments", {text}}}).is_null());
    wait_event(ws, status(task, "idle"));
    EXPECT_EQ(kinds(task), (std::vector<std::string>{"init", "assistant_text", "assistant_text", "usage", "result"}));

    // Permissions: allowed once, then denied with a text that is not the exact allow.
    for (const char* behavior : {"allow", "Allow"}) {
      SCOPED_TRACE(behavior);
      seen_.clear();
      send_async(ws, task, "ASK now");
      Json asked = wait_event(ws, display(task, "permission_request"));
      ASSERT_FALSE(asked.is_null());
      std::string request_id = asked["payload"]["request_id"];
      EXPECT_TRUE(ok("respond_permission", {{"taskId", task}, {"requestId", request_id}, {"behavior", behavior}}).is_null());
      Json tool = wait_event(ws, display(task, "tool_result"));
      EXPECT_EQ(tool["payload"]["is_error"], std::string(behavior) != "allow");
      wait_event(ws, status(task, "idle"));
    }
    auto replies = [&] {
      std::vector<std::string> out;
      for (auto& l : testkit::read_jsonl(log_)) {
        if (l.value("path", "").find("/permissions/") != std::string::npos) out.push_back(l["body"]["response"]);
      }
      return out;
    };
    EXPECT_EQ(replies(), (std::vector<std::string>{"once", "reject"}));
    // An id that was never asked is refused and reaches nothing.
    Json unknown = ws.call("respond_permission", {{"taskId", task}, {"requestId", "per/../x"}, {"behavior", "allow"}}, 30s);
    EXPECT_EQ(unknown.value("err", ""), "not found: permission request per/../x");
    EXPECT_EQ(replies().size(), 2u);

    // OpenCode's question, answered through answer_question on its question route.
    seen_.clear();
    send_async(ws, task, "QUESTION please");
    Json question = wait_event(ws, display(task, "ask_user_question"));
    ASSERT_FALSE(question.is_null());
    const std::string qid = question["payload"]["request_id"];
    EXPECT_EQ(question["payload"]["questions"][0]["question"], "Which colour?");
    EXPECT_TRUE(ok("answer_question", {{"taskId", task}, {"requestId", qid}, {"questions", question["payload"]["questions"]},
                                       {"answers", {{"Which colour?", "Blue"}}}})
                    .is_null());
    Json answered = wait_event(ws, display(task, "tool_result"));
    EXPECT_EQ(answered["payload"]["content"], R"([["Blue"]])");
    wait_event(ws, status(task, "idle"));
    Json again = ws.call("answer_question", {{"taskId", task}, {"requestId", qid}, {"questions", Json::array()},
                                             {"answers", Json::object()}}, 30s);
    EXPECT_EQ(again.value("err", ""), "not found: question request " + qid);

    // Stop and interrupt abort the session; the turn ends on OpenCode's report. The other
    // task's plain turn on the same server runs meanwhile and stays apart.
    for (const char* command : {"stop_task", "interrupt_task"}) {
      SCOPED_TRACE(command);
      seen_.clear();
      send_async(ws, task, "SLOW stream");
      ASSERT_FALSE(wait_event(ws, display(task, "assistant_text")).is_null());
      EXPECT_TRUE(ok("send_message", {{"taskId", other}, {"parts", {text}}, {"displaySegments", {text}}}).is_null());
      EXPECT_TRUE(ok(command, {{"taskId", task}}).is_null());
      Json result = wait_event(ws, display(task, "result"));
      EXPECT_EQ(result["payload"]["is_error"], false);
      wait_event(ws, status(task, "idle"));
      for (const auto& e : seen_) {
        if (e["event"] == "event/" + std::to_string(task)) { EXPECT_NE(e["payload"].value("text", ""), "Hello there."); }
      }
    }
    Json tasks = ok("list_tasks", {{"workspaceId", workspace["id"]}});
    std::set<std::string> sessions;
    for (const auto& t : tasks) sessions.insert(t.value("opencode_session_id", ""));
    EXPECT_EQ(sessions.size(), 2u) << "each task kept its own session";

    // The import dialog lists the sessions of the folder's server (password and all).
    Json importable = ok("list_importable_sessions", {{"workspaceId", workspace["id"]}, {"cliKind", "opencode"}, {"query", ""}});
    ASSERT_TRUE(importable.is_array());
    EXPECT_EQ(importable.size(), 2u) << importable.dump();
    for (const auto& i : importable) EXPECT_EQ(i["imported"], "active") << i.dump();

    // The history OpenCode keeps gives the same texts as the live events.
    Json history = ok("load_history", {{"taskId", other}});
    ASSERT_TRUE(history.is_array());
    std::vector<std::string> roles;
    for (const auto& h : history) roles.push_back(h["role"]);
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
    EXPECT_EQ(history[0]["text"], "hello");
    EXPECT_EQ(history[1]["text"], "Hello there.");

    // Fork at turn 0: a new task on a copy of the session holding the first turn only.
    Json forked = ok("fork_task_to_new_session", {{"taskId", other}, {"throughUserOrdinal", 0}});
    EXPECT_EQ(forked["cli_kind"], "opencode");
    EXPECT_EQ(forked["title"], "oc2（分叉）");
    Json source = ok("load_history", {{"taskId", other}});
    Json copy = ok("load_history", {{"taskId", forked["id"]}});
    EXPECT_EQ(source.size(), 4u);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[0]["text"], "hello");
    for (auto& l : testkit::read_jsonl(log_)) {
      if (l.value("path", "").find("/fork") != std::string::npos) {
        EXPECT_NE(l["path"].get<std::string>().find("directory="), std::string::npos);
      }
    }
    // Edit and resend message 1: the session goes back to just before it.
    EXPECT_TRUE(ok("fork_session_at_user_message", {{"taskId", other}, {"userMessageIndex", 1}}).is_null());
    EXPECT_EQ(ok("load_history", {{"taskId", other}}).size(), 2u);
    // A message beyond the session gives up the session.
    EXPECT_TRUE(ok("fork_session_at_user_message", {{"taskId", other}, {"userMessageIndex", 5}}).is_null());
    for (const auto& t : ok("list_tasks", {{"workspaceId", workspace["id"]}})) {
      if (t["id"] == other) { EXPECT_EQ(t.value("opencode_session_id", "x"), ""); }
    }

    for (auto& l : testkit::read_jsonl(log_)) {
      if (l.contains("start")) servers.push_back(l["start"].get<pid_t>());
    }
    ASSERT_EQ(servers.size(), 1u) << "one server for the folder";
    EXPECT_TRUE(testkit::process_alive(servers[0]));

    // In a second folder, a server that cannot be started again gives an empty history
    // and a note, not a silently empty chat.
    fs::path work2 = root_.path() / "work2";
    fs::create_directories(work2);
    Json workspace2 = ok("open_workspace", {{"path", work2.string()}});
    int64_t third = ok("create_task", {{"workspaceId", workspace2["id"]},
                                       {"title", "oc3"},
                                       {"model", "sonnet"},
                                       {"effort", "high"},
                                       {"permissionMode", "default"},
                                       {"cliKind", "opencode"}})["id"];
    EXPECT_TRUE(ok("send_message", {{"taskId", third}, {"parts", {text}}, {"displaySegments", {text}}}).is_null());
    pid_t second_server = 0;
    for (auto& l : testkit::read_jsonl(log_)) {
      if (l.contains("start") && l["start"].get<pid_t>() != servers[0]) second_server = l["start"].get<pid_t>();
    }
    ASSERT_GT(second_server, 0);
    ok("set_cli_path", {{"kind", "opencode"}, {"value", (root_.path() / "no-such-opencode").string()}});
    ::kill(second_server, SIGKILL);
    ASSERT_TRUE(testkit::gone_within(second_server, 5s));
    seen_.clear();
    EXPECT_EQ(ok("load_history", {{"taskId", third}}), Json::array());
    Json note = wait_event(ws, display(third, "system_note"));
    EXPECT_EQ(note["payload"]["level"], "error");
    EXPECT_EQ(note["payload"]["text"].get<std::string>().rfind("OpenCode 历史加载失败: ", 0), 0u) << note.dump();
    for (auto& l : testkit::read_jsonl(log_)) EXPECT_FALSE(l.contains("unauthorized")) << l.dump();
  }
  for (pid_t pid : servers) EXPECT_TRUE(testkit::gone_within(pid, 5s)) << "server " << pid << " outlived the program";
}

// Following a worktree moves the task's session: through the program, with a real git
// worktree and the fake CLI's export and import.
class OpencodeMigrationTest : public OpencodeProgramTest {
 protected:
  void SetUp() override {
    OpencodeProgramTest::SetUp();
    testkit::init_repo(work_, "README.md", "x\n");
    testkit::git(work_, {"worktree", "add", "-q", "-b", "feature", worktree_.string()});
  }
  void control(const Json& c) { testkit::write_file(control_, c.dump()); }
  Json run_migration_case(WsClient& ws, int64_t task, Program& program) {
    try {
      return ws.call("migrate_opencode_session", {{"taskId", task}, {"newDir", worktree_.string()}}, 120s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << program.stderr_text();
      throw;
    }
  }
  std::unique_ptr<Program> start() {
    return std::make_unique<Program>(root_.path(), std::vector<std::string>{},
                                     std::map<std::string, std::string>{{"FAKE_OPENCODE_LOG", log_.string()},
                                                                        {"FAKE_OPENCODE_CONTROL", control_.string()}});
  }
  fs::path worktree_ = root_.path() / "wt";
  fs::path control_ = root_.path() / "control.json";
  fs::path migrate_dir_ = root_.path() / "data" / "com.tarnwheel.desktop" / "opencode" / "migrate";
};

TEST_F(OpencodeMigrationTest, FailuresLeaveTheTaskAndSuccessContinuesTheSessionInTheWorktree) {
  auto program = start();
  WsClient ws(program->port(), window_options(*program));
  auto ok = [&](const std::string& cmd, const Json& args) {
    Json r;
    try {
      r = ws.call(cmd, args, 60s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << cmd << ": " << e.what() << "\n" << program->stderr_text();
      throw;
    }
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.value("ok", Json());
  };
  ok("set_cli_path", {{"kind", "opencode"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/opencode/opencode"}});
  Json workspace = ok("open_workspace", {{"path", work_.string()}});
  int64_t task = ok("create_task", {{"workspaceId", workspace["id"]},
                                    {"title", "mig"},
                                    {"model", "sonnet"},
                                    {"effort", "high"},
                                    {"permissionMode", "default"},
                                    {"cliKind", "opencode"}})["id"];
  // Without a session only the worktree changes.
  Json early = ws.call("migrate_opencode_session", {{"taskId", task}, {"newDir", work_.string()}}, 60s);
  ASSERT_TRUE(early.contains("ok")) << early.dump() << program->stderr_text();
  Json moved_early = early["ok"];
  EXPECT_EQ(moved_early["worktree_path"], work_.string());
  EXPECT_EQ(moved_early["worktree_branch"], "main");

  Json text = {{"kind", "text"}, {"text", "hello"}};
  EXPECT_TRUE(ok("send_message", {{"taskId", task}, {"parts", {text}}, {"displaySegments", {text}}}).is_null());
  std::string session;
  for (const auto& t : ok("list_tasks", {{"workspaceId", workspace["id"]}})) {
    if (t["id"] == task) session = t["opencode_session_id"];
  }
  ASSERT_FALSE(session.empty());

  struct Case {
    const char* name;
    Json control;
    std::string error;
  } cases[] = {
      {"export fails", {{"export", "fail"}}, "internal: opencode export " + session + " 失败(exit=4): export failed: no such session"},
      {"export empty", {{"export", "empty"}}, "internal: opencode export " + session + " 输出为空"},
      {"import fails", {{"import", "fail"}}, "internal: opencode import 失败(exit=5): import broke"},
      {"import unconfirmed", {{"import", "silent"}}, "internal: opencode import 未确认成功;stdout=nothing to say"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control(c.control);
    Json r = run_migration_case(ws, task, *program);
    EXPECT_EQ(r.value("err", ""), c.error) << r.dump();
    for (const auto& t : ok("list_tasks", {{"workspaceId", workspace["id"]}})) {
      if (t["id"] == task) { EXPECT_EQ(t["worktree_path"], work_.string()) << "the task stays where it was"; }
    }
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(migrate_dir_, ec) || fs::is_empty(migrate_dir_, ec)) << "no export file is left";
  }

  control(Json::object());
  Json moved = ok("migrate_opencode_session", {{"taskId", task}, {"newDir", worktree_.string()}});
  EXPECT_EQ(moved["worktree_path"], worktree_.string());
  EXPECT_EQ(moved["worktree_branch"], "feature");
  EXPECT_EQ(moved["opencode_session_id"], session);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(migrate_dir_, ec));

  // The next turn runs in the worktree's server and continues the same session.
  Json again = {{"kind", "text"}, {"text", "again"}};
  EXPECT_TRUE(ok("send_message", {{"taskId", task}, {"parts", {again}}, {"displaySegments", {again}}}).is_null());
  Json history = ok("load_history", {{"taskId", task}});
  ASSERT_EQ(history.size(), 4u) << history.dump();
  EXPECT_EQ(history[0]["text"], "hello");
  EXPECT_EQ(history[2]["text"], "again");
  bool worktree_server = false;
  for (auto& l : testkit::read_jsonl(log_)) {
    if (l.contains("start") && l["cwd"] == worktree_.string()) worktree_server = true;
  }
  EXPECT_TRUE(worktree_server);
}

TEST_F(OpencodeMigrationTest, HangingExportTimesOutWithNothingLeft) {
  auto program = start();
  WsClient ws(program->port(), window_options(*program));
  auto ok = [&](const std::string& cmd, const Json& args) { return ws.ok(cmd, args, 60s); };
  ok("set_cli_path", {{"kind", "opencode"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/opencode/opencode"}});
  Json workspace = ok("open_workspace", {{"path", work_.string()}});
  int64_t task = ok("create_task", {{"workspaceId", workspace["id"]},
                                    {"title", "mig"},
                                    {"model", "sonnet"},
                                    {"effort", "high"},
                                    {"permissionMode", "default"},
                                    {"cliKind", "opencode"}})["id"];
  Json text = {{"kind", "text"}, {"text", "hello"}};
  EXPECT_TRUE(ok("send_message", {{"taskId", task}, {"parts", {text}}, {"displaySegments", {text}}}).is_null());
  control({{"export", "hang"}});
  Json r = run_migration_case(ws, task, *program);
  EXPECT_EQ(r.value("err", "").rfind("internal: opencode [\"export\", ", 0), 0u) << r.dump();
  EXPECT_NE(r.value("err", "").find("超时(60s)"), std::string::npos) << r.dump();
  for (auto& l : testkit::read_jsonl(log_)) {
    if (!l.contains("hang_self")) continue;
    EXPECT_TRUE(testkit::gone_within(l["hang_self"].get<pid_t>(), 5s));
    EXPECT_TRUE(testkit::gone_within(l["hang_child"].get<pid_t>(), 5s)) << "the CLI's own child is ended too";
  }
}

// The program's own silence limit (120 s): a turn whose server says nothing more ends as
// an error with a note, and OpenCode is told to stop.
TEST_F(OpencodeProgramTest, SilentTurnTimesOutAndAbortsOpencode) {
  Program program(root_.path(), {}, {{"FAKE_OPENCODE_LOG", log_.string()}});
  WsClient ws(program.port(), window_options(program));
  auto ok = [&](const std::string& cmd, const Json& args) { return ws.ok(cmd, args, 60s); };
  ok("set_cli_path", {{"kind", "opencode"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/opencode/opencode"}});
  Json workspace = ok("open_workspace", {{"path", work_.string()}});
  int64_t task = ok("create_task", {{"workspaceId", workspace["id"]},
                                    {"title", "silent"},
                                    {"model", "sonnet"},
                                    {"effort", "high"},
                                    {"permissionMode", "default"},
                                    {"cliKind", "opencode"}})["id"];
  Json text = {{"kind", "text"}, {"text", "STALL now"}};
  auto started = std::chrono::steady_clock::now();
  Json r = ws.call("send_message", {{"taskId", task}, {"parts", {text}}, {"displaySegments", {text}}}, 200s);
  EXPECT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 115s);
  Json note = wait_event(ws, display(task, "system_note"));
  EXPECT_EQ(note["payload"]["text"], "opencode 回合超时(长时间无事件),已中止本回合");
  Json result = wait_event(ws, display(task, "result"));
  EXPECT_EQ(result["payload"]["is_error"], true);
  wait_event(ws, status(task, "error"));
  size_t aborts = 0;
  for (auto& l : testkit::read_jsonl(log_)) aborts += l.value("path", "").find("/abort") != std::string::npos;
  EXPECT_EQ(aborts, 1u);
}

}  // namespace
}  // namespace tw::testing
