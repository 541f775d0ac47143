// send_message through the dispatcher against the fake `claude`: what the CLI is started
// with, what it reads, and the status the task is left in when a step fails.
#include <sqlite3.h>

#include "drivers/claude/claude.h"
#include "drivers/dsh/dsh.h"
#include "drivers/hermes/hermes.h"
#include "drivers/kimi/kimi.h"
#include "git/checkpoint.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "tasks/send/test_fixture.h"

namespace tw::send {
namespace {

namespace fs = std::filesystem;
using testing::assistant_text;
using testing::init_line;
using testing::read_user;
using testing::result_line;
using testing::step_write;
using Json = nlohmann::json;
using store::TaskStatus;

class SendMessageTest : public testing::CommandFixture {
 protected:
  void SetUp() override {
    // The families behind the driver interface, registered as set-up does.
    driver::registry(app_).add(store::CliKind::kDsh, std::make_shared<dsh::DshAgent>());
    start();
    kimi::install(app_);
    hermes::install(app_);
  }

  bool argv_has(const Json& start, const std::vector<std::string>& seq) {
    std::vector<std::string> argv = start["argv"];
    return std::search(argv.begin(), argv.end(), seq.begin(), seq.end()) != argv.end();
  }
};

TEST_F(SendMessageTest, TurnReachesTheCliWithProviderEnvironmentAndProxy) {
  with_store([&](store::Conn& c) {
    auto p = store::create_model_provider(c, "Relay");
    store::ModelProviderEdit e;
    e.id = p.id;
    e.name = "Relay";
    e.anthropic_base_url = "http://127.0.0.1:9/anthropic";
    e.api_key = "sk-relay";
    e.model_map.sonnet = "relay-sonnet";
    e.proxy_mode = store::ProviderProxyMode::kCustom;
    e.proxy_url = "http://127.0.0.1:3128";
    e.proxy_no_proxy = "a.lan, b.lan";
    store::update_model_provider(c, e);
    store::set_model_provider_enabled(c, p.id, true);
    store::update_task_model_config(c, task_, store::Model::kSonnet, store::Effort::kHigh,
                                    store::PermissionMode::kAcceptEdits, p.id, "relay-model");
    store::set_env_vars(c, {{"TW_USER_VAR", "1"}, {"ANTHROPIC_BASE_URL", "http://user"}, {"HTTPS_PROXY", "http://user"}});
  });
  std::ofstream(work_ / "notes.txt") << "before the turn\n";
  scenario({{read_user(), step_write(init_line("sess-1")), step_write(assistant_text("hello")),
             step_write(result_line())}});

  testing::Answer a = call("send_message", send_args("hi"));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  ASSERT_TRUE(wait_last_status("success"));

  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(argv_has(s[0], {"--model", "relay-model"}));
  EXPECT_TRUE(argv_has(s[0], {"--permission-mode", "acceptEdits"}));
  EXPECT_EQ(s[0]["cwd"], work_.string());
  const Json& env = s[0]["env"];
  EXPECT_EQ(env["TW_USER_VAR"], "1");
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9/anthropic");
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], "sk-relay");
  EXPECT_EQ(env["ANTHROPIC_DEFAULT_SONNET_MODEL"], "relay-sonnet");
  EXPECT_EQ(env["HTTPS_PROXY"], "http://127.0.0.1:3128");
  EXPECT_EQ(env["no_proxy"], "localhost,127.0.0.1,::1,a.lan,b.lan");

  EXPECT_EQ(stdin_lines(), (std::vector<std::string>{
                               claude::line_text(claude::claude_user_message_line({session::seg::Text{"hi"}}))}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "success"}));
  EXPECT_EQ(stored_status(), TaskStatus::kSuccess);

  // The work tree was filed as the message's code checkpoint before the turn ran.
  const auto git_dir = git::checkpoint_git_dir(state_->data_dir, task_);
  std::string refs = git::checkpoint_git(git_dir, std::nullopt, std::nullopt,
                                         std::vector<std::string>{"for-each-ref", "--format=%(refname)"});
  ASSERT_EQ(refs.rfind("refs/tarnwheel/checkpoints/", 0), 0u) << refs;
  std::string ref = refs.substr(0, refs.find('\n'));
  EXPECT_EQ(git::checkpoint_git(git_dir, std::nullopt, std::nullopt,
                                std::vector<std::string>{"show", ref + ":notes.txt"}),
            "before the turn\n");
}

TEST_F(SendMessageTest, QoderRunsItsOwnModelAndModeWithoutTheGlobalProxy) {
  app_.manage(std::make_shared<GlobalProxySource>(
      GlobalProxySource{[] { return std::optional<ProxyEnv>(ProxyEnv{"http://127.0.0.1:3999", std::nullopt}); }}));
  int64_t qoder = with_store([&](store::Conn& c) {
    auto t = store::insert_task(c, workspace_, "q", store::Model::kOpus, store::Effort::kHigh,
                                store::PermissionMode::kDefault, store::CliKind::kQoder, std::nullopt, std::nullopt);
    store::set_qoder_permission(c, t.id, store::PermissionMode::kPlan);
    store::set_qoder_effort(c, t.id, store::QoderEffort::kHigh);
    store::set_qoder_context_window(c, t.id, 131072);
    return t.id;
  });
  scenario({{read_user(), step_write(result_line())}});

  ASSERT_TRUE(call("send_message", send_args("q1", qoder)).ok);
  ASSERT_TRUE(wait_last_status("success", qoder));
  ASSERT_TRUE(call("send_message", send_args("c1")).ok);
  ASSERT_TRUE(wait_last_status("success"));

  auto s = starts();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(argv_has(s[0], {"--model", "auto", "--permission-mode", "default"}));
  EXPECT_TRUE(argv_has(s[0], {"--reasoning-effort", "high"}));
  EXPECT_TRUE(argv_has(s[0], {"--context-window", "128000"}));
  EXPECT_NE(s[0]["env"].value("HTTPS_PROXY", ""), "http://127.0.0.1:3999");
  // The Claude Code task falls back to the login row, whose mode is the system's proxy.
  EXPECT_EQ(s[1]["env"].value("HTTPS_PROXY", ""), "http://127.0.0.1:3999");
  EXPECT_EQ(s[1]["env"].value("CLAUDE_CODE_ENTRYPOINT", ""), "tarnwheel");
}

// Whatever step fails, the stored status and the last status the window saw agree, and
// neither says running without a process.
TEST_F(SendMessageTest, FailedSendsLeaveAConsistentStatus) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // prefix of the error text
    TaskStatus before;
    TaskStatus after;
    std::vector<std::string> emitted;
    std::function<void()> restore = [] {};
  };
  auto sql = [&](const char* text) {
    with_store([&](store::Conn& c) { ASSERT_EQ(sqlite3_exec(c.db(), text, nullptr, nullptr, nullptr), SQLITE_OK) << text; });
  };
  const std::string nowhere = (root_ / "nowhere" / "claude").string();
  auto missing_cli = [&] {
    with_store([&](store::Conn& c) { store::set_cli_path(c, store::CliKind::kClaude, nowhere); });
  };
  const std::vector<Case> cases = {
      {"CLI missing, task idle", missing_cli, "未找到可执行文件", TaskStatus::kIdle, TaskStatus::kIdle,
       {"running", "idle"}},
      {"CLI missing, task finished before", missing_cli, "未找到可执行文件", TaskStatus::kSuccess,
       TaskStatus::kSuccess, {"running", "success"}},
      {"CLI missing, task left running", missing_cli, "未找到可执行文件", TaskStatus::kRunning, TaskStatus::kIdle,
       {"running", "idle"}},
      {"held by the terminal mode", [&] { hooks_->tui_holds_task = [](int64_t) { return true; }; },
       "invalid input: 该任务正由终端模式持有:请先返回终端结束会话,或等待其空闲后自动结束", TaskStatus::kSuccess,
       TaskStatus::kSuccess, {}},
      // Kimi Code runs through the ACP driver; without its CLI the turn ends in error. Its
      // path points nowhere, so a kimi installed on the developer's machine is not found.
      {"Kimi Code CLI missing",
       [&] {
         with_store([&](store::Conn& c) {
           store::set_task_cli_kind(c, task_, store::CliKind::kKimi);
           store::set_cli_path(c, store::CliKind::kKimi, (root_ / "nowhere" / "kimi").string());
         });
       },
       "未找到可执行文件 ", TaskStatus::kIdle, TaskStatus::kError, {"running", "error"}},
      // The dsh driver is not set up in this test: the status written first is put back.
      {"dsh without its driver",
       [&] { with_store([&](store::Conn& c) { store::set_task_cli_kind(c, task_, store::CliKind::kDsh); }); },
       "internal: AppState 不可用", TaskStatus::kError, TaskStatus::kError, {}},
      {"workspace row gone", [&] { sql("PRAGMA foreign_keys = OFF; UPDATE tasks SET workspace_id = 987654; PRAGMA foreign_keys = ON"); }, "not found: workspace",
       TaskStatus::kSuccess, TaskStatus::kSuccess, {},
       [&] { sql(("UPDATE tasks SET workspace_id = " + std::to_string(workspace_)).c_str()); }},
      // Marked running in the store, but the window was never told: the status goes back.
      {"provider rows unreadable after the task was marked running",
       [&] { sql("ALTER TABLE model_providers RENAME TO model_providers_away"); }, "io error: no such table: model_providers", TaskStatus::kSuccess,
       TaskStatus::kSuccess, {"success"}, [&] { sql("ALTER TABLE model_providers_away RENAME TO model_providers"); }},
      {"working folder removed", [&] { fs::remove_all(work_); }, "io error: spawn ", TaskStatus::kIdle, TaskStatus::kIdle,
       {"running", "idle"}, [&] { fs::create_directories(work_); }},
      // The transcript of the session to resume cannot be read (here: a folder stands in its
      // place). No process may be left behind, marked as in a turn that was never sent.
      {"transcript unreadable",
       [&] {
         with_store([&](store::Conn& c) { store::set_claude_session_id(c, task_, "s-unreadable"); });
         fs::create_directories(session::claude_session_transcript_path(false, work_.string(), "s-unreadable"));
       },
       "io error: ", TaskStatus::kSuccess, TaskStatus::kSuccess, {"running", "success"},
       [&] {
         fs::remove_all(session::claude_session_transcript_path(false, work_.string(), "s-unreadable"));
         with_store([&](store::Conn& c) { store::clear_session_id_for_kind(c, task_, store::CliKind::kClaude); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_store([&](store::Conn& conn) {
      store::set_task_status(conn, task_, c.before);
      store::set_task_cli_kind(conn, task_, store::CliKind::kClaude);
      store::set_cli_path(conn, store::CliKind::kClaude, std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude");
    });
    hooks_->tui_holds_task = nullptr;
    sink_.clear();
    c.arrange();
    testing::Answer a = call("send_message", send_args("hi"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.get<std::string>().rfind(c.error, 0), 0u) << a.value;
    EXPECT_EQ(stored_status(), c.after);
    EXPECT_EQ(statuses(), c.emitted);
    EXPECT_FALSE(has_process());
    c.restore();
  }
  hooks_->tui_holds_task = nullptr;
  EXPECT_EQ(call("send_message", send_args("hi", 999999)).value, "not found: task 999999");
}

TEST_F(SendMessageTest, ACliThatDiesAtOnceEndsTheTaskInError) {
  scenario({{Json{{"exit", 1}}}});
  testing::Answer a = call("send_message", send_args("hi"));
  // The write may or may not reach the pipe before the child is gone: either way the turn
  // ends in error, in the store and in the window.
  ASSERT_TRUE(wait_last_status("error")) << a.value;
  for (int i = 0; i < 100 && has_process(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(has_process());
  EXPECT_EQ(stored_status(), TaskStatus::kError);
  EXPECT_EQ(statuses().back(), "error");
}

TEST_F(SendMessageTest, ArgumentsAreReadBeforeAnythingRuns) {
  // A dsh task stops at its missing driver: reaching it means the arguments were read.
  with_store([&](store::Conn& c) { store::set_task_cli_kind(c, task_, store::CliKind::kDsh); });
  const std::string refused = "internal: AppState 不可用";
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"ordinal absent", [](Json&) {}, refused},
      {"ordinal null", [](Json& a) { a["userOrdinal"] = nullptr; }, refused},
      {"ordinal given", [](Json& a) { a["userOrdinal"] = 4294967295u; }, refused},
      {"empty parts pass", [](Json& a) { a["parts"] = Json::array(); }, refused},
      {"ordinal negative", [](Json& a) { a["userOrdinal"] = -1; },
       "invalid args `userOrdinal` for command `send_message`: invalid value: integer `-1`, expected u32"},
      {"ordinal too large", [](Json& a) { a["userOrdinal"] = 4294967296u; },
       "invalid args `userOrdinal` for command `send_message`: invalid value: integer `4294967296`, expected u32"},
      {"ordinal text", [](Json& a) { a["userOrdinal"] = "1"; },
       "invalid args `userOrdinal` for command `send_message`: invalid type: string \"1\", expected u32"},
      {"parts missing", [](Json& a) { a.erase("parts"); },
       "invalid args `parts` for command `send_message`: command send_message missing required key parts"},
      {"segments missing", [](Json& a) { a.erase("displaySegments"); },
       "invalid args `displaySegments` for command `send_message`: command send_message missing required key "
       "displaySegments"},
      {"task id text", [](Json& a) { a["taskId"] = "1"; },
       "invalid args `taskId` for command `send_message`: invalid type: string \"1\", expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = send_args("hi");
    c.edit(args);
    EXPECT_EQ(call("send_message", args).value, c.error);
  }
  Json bad_part = send_args("hi");
  bad_part["parts"] = Json::array({{{"kind", "video"}}});
  std::string text = call("send_message", bad_part).value;
  EXPECT_EQ(text.rfind("invalid args `parts` for command `send_message`: ", 0), 0u) << text;
  EXPECT_TRUE(statuses().empty());
}

}  // namespace
}  // namespace tw::send
