// The task configuration commands through the real program over its WebSocket: every
// command with good and bad arguments, a launch setting that restarts a live fake
// `claude` (and settings that do not), deletion ending the live process and the task's
// checkpoint folder, worktree reconciling on real git repositories, and a data directory
// move whose database copy is opened by the program's next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;
using testkit::process_alive;
using testkit::read_jsonl;

// ---- small helpers

// Runs a program to completion in `cwd`; true when it exits 0.
bool run(const fs::path& cwd, std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool git(const fs::path& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"});
  return run(cwd, std::move(args));
}

// The value after `flag` in an argv, empty when absent.
std::string arg_after(const Json& argv, const std::string& flag) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return "";
}

// One turn of the fake CLI: read the user's line, report the session, end the turn.
Json fake_turn(const std::string& session_id) {
  return Json::array({
      Json{{"read", "user"}, {"echo", true}},
      Json{{"write", {{"type", "system"}, {"subtype", "init"}, {"session_id", session_id}}}},
      Json{{"write", {{"type", "result"}, {"subtype", "success"}, {"is_error", false}}}},
  });
}

// Every start of the fake CLI plays up to three turns, then waits on standard input.
Json fake_scenario(const std::string& session_id) {
  Json run = Json::array();
  for (int i = 0; i < 3; ++i) {
    for (auto& step : fake_turn(session_id)) run.push_back(step);
  }
  return Json{{"runs", Json::array({run})}};
}

// ---- the fixture: the program with the fake `claude`, one WebSocket client

class ConfigCmdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(log_);
    std::ofstream(scenario_) << fake_scenario("sess-cfg").dump();
    start();
  }

  void start() {
    program_ = std::make_unique<Program>(
        root_.path(), std::vector<std::string>{},
        std::map<std::string, std::string>{{"FAKE_CLAUDE_SCENARIO", scenario_.string()},
                                           {"FAKE_CLAUDE_LOG", log_.string()}});
    ws_ = connect();
  }
  void stop() {
    ws_.reset();
    program_.reset();
  }
  std::unique_ptr<WsClient> connect() {
    return std::make_unique<WsClient>(program_->port(), window_options(*program_));
  }

  Json call(const std::string& cmd, const Json& args) { return ws_->call(cmd, args, 60s); }
  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 60s); }
  std::string err(const std::string& cmd, const Json& args) { return ws_->err(cmd, args, 60s); }

  void use_fake_claude() {
    ok("set_cli_path", {{"kind", "claude"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude"}});
  }
  int64_t open_workspace(const fs::path& path) {
    fs::create_directories(path);
    return ok("open_workspace", {{"path", path.string()}})["id"];
  }
  int64_t create_task(int64_t workspace, const std::string& title = "t") {
    Json t = ok("create_task", {{"workspaceId", workspace},
                                {"title", title},
                                {"model", "sonnet"},
                                {"effort", "high"},
                                {"permissionMode", "default"},
                                {"cliKind", "claude"}});
    return t["id"];
  }
  // Sends one message and waits until its turn has ended.
  void send_turn(int64_t task, const std::string& text) {
    Json part = {{"kind", "text"}, {"text", text}};
    ok("send_message", {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}});
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (e && (*e)["event"] == "task/status" && (*e)["payload"]["taskId"] == task &&
          (*e)["payload"]["status"] == "success") {
        return;
      }
    }
    ADD_FAILURE() << "turn of task " << task << " did not end";
  }
  std::vector<Json> starts() const { return read_jsonl(log_ / "starts.jsonl"); }
  // The pid that read each user line, in order.
  std::vector<int64_t> user_line_readers() const {
    std::vector<int64_t> out;
    for (const auto& l : read_jsonl(log_ / "stdin.jsonl")) {
      if (Json::parse(l["line"].get<std::string>())["type"] == "user") out.push_back(l["pid"]);
    }
    return out;
  }
  fs::path data_dir() const { return root_.path() / "data" / "com.tarnwheel.desktop"; }

  TempDir root_;
  fs::path log_ = root_.path() / "fake-log";
  fs::path scenario_ = root_.path() / "scenario.json";
  std::unique_ptr<Program> program_;
  std::unique_ptr<WsClient> ws_;
};

// ---- every command, good and bad arguments

TEST_F(ConfigCmdsTest, EveryCommandWithGoodAndBadArguments) {
  use_fake_claude();
  const int64_t ws = open_workspace(root_.path() / "work");
  const int64_t t = create_task(ws);
  const int64_t other = create_task(ws, "other");
  const fs::path attachments = root_.path() / "attachments-new";

  struct Good {
    const char* cmd;
    Json args;
    std::function<void(const Json&)> check;
  };
  auto field_is = [](const char* key, Json want) {
    return [key, want](const Json& r) { EXPECT_EQ(r[key], want) << r.dump(); };
  };
  auto is_null = [](const Json& r) { EXPECT_TRUE(r.is_null()) << r.dump(); };
  auto equals = [](Json want) { return [want](const Json& r) { EXPECT_EQ(r, want); }; };
  const std::vector<Good> good = {
      {"update_task_config",
       {{"taskId", t}, {"model", "opus"}, {"effort", "max"}, {"permissionMode", "plan"},
        {"cliKind", nullptr}, {"providerId", "p1"}, {"providerModel", ""}},
       [](const Json& r) {
         EXPECT_EQ(r["model"], "opus");
         EXPECT_EQ(r["effort"], "max");
         EXPECT_EQ(r["permission_mode"], "plan");
         EXPECT_EQ(r["provider_id"], "p1");
         EXPECT_EQ(r["provider_model"], "") << "an empty text stays an empty text";
         EXPECT_EQ(r["cli_kind"], "claude");
       }},
      {"get_new_task_config", Json::object(),
       [](const Json& r) {
         EXPECT_EQ(r.size(), 33u);
         EXPECT_EQ(r["permission_mode"], "plan") << "the last setter's row is the new-task default";
         EXPECT_EQ(r["provider_id"], "p1");
       }},
      {"update_task_codex_model", {{"taskId", t}, {"model", "gpt-5"}, {"providerId", "p"}, {"providerModel", "m"}},
       [](const Json& r) {
         EXPECT_EQ(r["codex_model"], "gpt-5");
         EXPECT_EQ(r["codex_provider_id"], "p");
         EXPECT_EQ(r["codex_provider_model"], "m");
       }},
      {"update_task_codex_config", {{"taskId", t}, {"effort", "xhigh"}, {"approval", "fullAccess"}},
       [](const Json& r) {
         EXPECT_EQ(r["codex_effort"], "xhigh");
         EXPECT_EQ(r["codex_approval"], "fullAccess");
       }},
      {"update_task_opencode_model", {{"taskId", t}, {"model", "p/m"}, {"providerId", "p"}, {"providerModel", "m"}},
       field_is("opencode_model", "p/m")},
      {"update_task_opencode_effort", {{"taskId", t}, {"effort", "minimal"}}, field_is("opencode_effort", "minimal")},
      {"update_task_opencode_permission", {{"taskId", t}, {"permission", "ask"}}, field_is("opencode_permission", "ask")},
      {"set_task_qoder_model", {{"taskId", t}, {"model", "qoder-max"}}, field_is("qoder_model", "qoder-max")},
      {"set_task_qoder_effort", {{"taskId", t}, {"effort", "max"}}, field_is("qoder_effort", "max")},
      {"set_task_qoder_permission", {{"taskId", t}, {"permission", "plan"}}, field_is("qoder_permission", "plan")},
      {"set_task_qoder_context_window", {{"taskId", t}, {"contextWindow", 409600}},
       field_is("qoder_context_window", 409600)},
      {"set_task_qoder_context_window", {{"taskId", t}, {"contextWindow", nullptr}},
       field_is("qoder_context_window", nullptr)},
      {"get_kimi_config_options", {{"taskId", t}}, is_null},
      {"update_task_kimi_model", {{"taskId", t}, {"model", "k3"}}, field_is("kimi_model", "kimi-code/k3")},
      {"update_task_kimi_model", {{"taskId", t}, {"model", "provider:p:m"}}, field_is("kimi_model", "provider:p:m")},
      {"update_task_kimi_mode", {{"taskId", t}, {"mode", "yolo"}}, field_is("kimi_mode", "yolo")},
      {"update_task_kimi_thinking", {{"taskId", t}, {"thinking", "max"}}, field_is("kimi_thinking", "max")},
      {"set_task_pi_config", {{"taskId", t}, {"provider", nullptr}, {"model", nullptr}, {"thinking", "high"}},
       [](const Json& r) {
         EXPECT_EQ(r["pi_thinking"], "high");
         EXPECT_TRUE(r["pi_provider"].is_null());
       }},
      {"set_task_hermes_model", {{"taskId", t}, {"model", "p/m"}, {"providerId", "p"}, {"providerModel", "m"}},
       field_is("hermes_model", "p/m")},
      {"rename_task", {{"taskId", t}, {"title", "  Renamed  "}}, is_null},
      {"rename_task", {{"taskId", 987654}, {"title", "x"}}, is_null},
      {"set_task_pinned", {{"taskId", t}, {"pinned", true}},
       [](const Json& r) { EXPECT_TRUE(r["pinned_at"].is_string()) << r.dump(); }},
      {"mark_task_unread", {{"taskId", t}, {"unread", true}}, is_null},
      {"mark_task_unread", {{"taskId", 987654}, {"unread", true}}, is_null},
      {"set_task_archived", {{"taskId", other}, {"archived", true}},
       [](const Json& r) {
         EXPECT_TRUE(r["archived_at"].is_string());
         EXPECT_TRUE(r["pinned_at"].is_null());
       }},
      {"auto_archive_tasks", {{"count", 1}, {"unit", "days"}, {"excludeIds", Json::array()}},
       equals(Json::array())},
      {"get_auto_archive_config", Json::object(), equals({{"enabled", true}, {"count", 7}, {"unit", "days"}})},
      {"set_auto_archive_config", {{"config", {{"enabled", false}, {"count", 3}, {"unit", "weeks"}}}}, is_null},
      {"get_auto_archive_config", Json::object(), equals({{"enabled", false}, {"count", 3}, {"unit", "days"}})},
      {"set_task_worktree", {{"taskId", t}, {"worktreePath", "/not/a/worktree"}},
       [](const Json& r) {
         EXPECT_EQ(r["worktree_path"], "/not/a/worktree");
         EXPECT_TRUE(r["worktree_branch"].is_null()) << "a folder that is no repository has no branch";
       }},
      {"reconcile_task_worktree", {{"taskId", t}},
       [](const Json& r) {
         EXPECT_EQ(r["worktreeStatus"], "missing");
         EXPECT_EQ(r["task"]["worktree_path"], "/not/a/worktree");
       }},
      {"set_task_worktree", {{"taskId", t}, {"worktreePath", nullptr}}, field_is("worktree_path", nullptr)},
      {"reconcile_task_worktree", {{"taskId", t}}, field_is("worktreeStatus", "none")},
      {"delete_task", {{"taskId", 987654}}, is_null},
      {"remove_workspace", {{"workspaceId", 987654}}, is_null},
      {"get_cli_kind", Json::object(), equals("claude")},
      {"set_cli_kind", {{"kind", "qoder"}}, is_null},
      {"get_cli_kind", Json::object(), equals("qoder")},
      {"get_cli_path", {{"kind", "codex"}}, is_null},
      {"set_cli_path", {{"kind", "codex"}, {"value", "  /opt/nowhere/codex  "}}, is_null},
      {"get_cli_path", {{"kind", "codex"}}, equals("/opt/nowhere/codex")},
      {"cli_status", {{"kind", "codex"}},
       equals({{"kind", "codex"}, {"resolvedPath", nullptr}, {"found", false}, {"manualOverride", "/opt/nowhere/codex"}})},
      {"cli_status", {{"kind", "claude"}},
       [](const Json& r) {
         EXPECT_EQ(r["found"], true);
         EXPECT_EQ(r["resolvedPath"], std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude");
       }},
      {"set_cli_path", {{"kind", "codex"}, {"value", "   "}}, is_null},
      {"get_cli_path", {{"kind", "codex"}}, is_null},
      {"get_env_vars", Json::object(), equals(Json::array())},
      {"set_env_vars",
       {{"list", Json::array({Json{{"key", " FOO "}, {"value", " x "}}, Json{{"key", "1BAD"}, {"value", "y"}},
                              Json::array({"FOO", "second"})})}},
       is_null},
      {"get_env_vars", Json::object(),
       equals(Json::array({{{"key", "FOO"}, {"value", " x "}}, {{"key", "FOO"}, {"value", "second"}}}))},
      {"get_code_checkpoints_enabled", Json::object(), equals(true)},
      {"set_code_checkpoints_enabled", {{"value", false}}, is_null},
      {"get_code_checkpoints_enabled", Json::object(), equals(false)},
      {"get_account_usage_enabled", Json::object(), equals(true)},
      {"set_account_usage_enabled", {{"value", false}}, is_null},
      {"get_account_usage_enabled", Json::object(), equals(false)},
      {"get_bootstrap_config", Json::object(),
       [this](const Json& r) {
         EXPECT_EQ(r["dataDir"], data_dir().string());
         EXPECT_EQ(r["attachmentDir"], (data_dir() / "attachments").string());
         EXPECT_TRUE(r["dataDirOverride"].is_null());
       }},
      {"apply_attachment_dir_change", {{"newPath", attachments.string()}},
       [&](const Json& r) {
         EXPECT_EQ(r["migratedBytes"], 0) << "no attachments yet";
         EXPECT_EQ(r["newPath"], attachments.string());
       }},
      {"get_bootstrap_config", Json::object(),
       [&](const Json& r) {
         EXPECT_EQ(r["attachmentDir"], fs::canonical(attachments).string());
         EXPECT_EQ(r["attachmentDirOverride"], fs::canonical(attachments).string());
       }},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    c.check(ok(c.cmd, c.args));
  }

  // Refusals: the Parts' texts, and the argument reader's for ill-typed arguments.
  struct Bad {
    const char* cmd;
    Json args;
    std::string text;  // exact, or the start of an argument error ending in "…"
  };
  auto arg_error = [](const char* key, const char* cmd) {
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: …";
  };
  const std::vector<Bad> bad = {
      {"update_task_config",
       {{"taskId", 987654}, {"model", "opus"}, {"effort", "high"}, {"permissionMode", "default"}},
       "not found: task 987654"},
      {"update_task_config", {{"taskId", t}, {"model", "gpt"}, {"effort", "high"}, {"permissionMode", "default"}},
       arg_error("model", "update_task_config")},
      {"update_task_config", {{"taskId", t}, {"model", "opus"}, {"effort", "high"}},
       arg_error("permissionMode", "update_task_config")},
      {"update_task_codex_model", {{"taskId", 987654}}, "not found: task 987654"},
      {"update_task_codex_config", {{"taskId", t}, {"effort", "max"}, {"approval", "auto"}},
       arg_error("effort", "update_task_codex_config")},
      {"update_task_opencode_model", {{"taskId", 987654}}, "not found: task 987654"},
      {"update_task_opencode_effort", {{"taskId", t}, {"effort", "max"}}, arg_error("effort", "update_task_opencode_effort")},
      {"update_task_opencode_permission", {{"taskId", 987654}, {"permission", "ask"}}, "not found: task 987654"},
      {"set_task_qoder_model", {{"taskId", 987654}, {"model", "m"}}, "not found: task 987654"},
      {"set_task_qoder_effort", {{"taskId", t}, {"effort", "minimal"}}, arg_error("effort", "set_task_qoder_effort")},
      {"set_task_qoder_permission", {{"taskId", t}, {"permission", "ask"}}, arg_error("permission", "set_task_qoder_permission")},
      {"set_task_qoder_context_window", {{"taskId", t}, {"contextWindow", -1}},
       arg_error("contextWindow", "set_task_qoder_context_window")},
      {"set_task_qoder_context_window", {{"taskId", t}, {"contextWindow", 1.5}},
       arg_error("contextWindow", "set_task_qoder_context_window")},
      {"get_kimi_config_options", Json::object(), arg_error("taskId", "get_kimi_config_options")},
      {"update_task_kimi_model", {{"taskId", 987654}, {"model", "k3"}}, "not found: task 987654"},
      {"update_task_kimi_mode", {{"taskId", 987654}, {"mode", "plan"}}, "not found: task 987654"},
      {"update_task_kimi_thinking", {{"taskId", 987654}, {"thinking", "high"}}, "not found: task 987654"},
      {"update_task_kimi_mode", {{"taskId", t}, {"mode", 3}}, arg_error("mode", "update_task_kimi_mode")},
      {"set_task_pi_config", {{"taskId", t}, {"provider", "p"}},
       "invalid input: Pi 供应商与模型必须同时设置或同时清空"},
      {"set_task_pi_config", {{"taskId", t}, {"provider", "nope"}, {"model", "m"}}, "not found: model provider nope"},
      {"set_task_pi_config", {{"taskId", 987654}, {"provider", "p"}}, "not found: task 987654"},
      {"set_task_pi_config", {{"taskId", t}, {"thinking", "huge"}}, arg_error("thinking", "set_task_pi_config")},
      {"set_task_hermes_model", {{"taskId", 987654}, {"model", "m"}}, "not found: task 987654"},
      {"rename_task", {{"taskId", t}, {"title", " \t "}}, "invalid input: title 不能为空"},
      {"rename_task", {{"taskId", t}}, arg_error("title", "rename_task")},
      {"set_task_pinned", {{"taskId", 987654}, {"pinned", true}}, "not found: task 987654"},
      {"mark_task_unread", {{"taskId", t}, {"unread", "yes"}}, arg_error("unread", "mark_task_unread")},
      {"set_task_archived", {{"taskId", 987654}, {"archived", true}}, "not found: task 987654"},
      {"auto_archive_tasks", {{"count", -1}, {"unit", "days"}, {"excludeIds", Json::array()}},
       arg_error("count", "auto_archive_tasks")},
      {"auto_archive_tasks", {{"count", 1}, {"unit", "days"}, {"excludeIds", Json::array({"x"})}},
       arg_error("excludeIds", "auto_archive_tasks")},
      {"set_auto_archive_config", {{"config", {{"enabled", true}, {"count", 7}}}},
       "invalid args `config` for command `set_auto_archive_config`: missing field `unit`"},
      {"set_task_worktree", {{"taskId", 987654}, {"worktreePath", "/x"}}, "not found: task 987654"},
      {"set_task_worktree", {{"taskId", 987654}, {"worktreePath", nullptr}}, "not found: task 987654"},
      {"reconcile_task_worktree", {{"taskId", 987654}}, "not found: task 987654"},
      {"delete_task", {{"taskId", "1"}}, arg_error("taskId", "delete_task")},
      {"remove_workspace", Json::object(), arg_error("workspaceId", "remove_workspace")},
      {"set_cli_kind", {{"kind", "cursor"}}, arg_error("kind", "set_cli_kind")},
      {"get_cli_path", {{"kind", 3}}, arg_error("kind", "get_cli_path")},
      {"set_cli_path", {{"kind", "claude"}, {"value", 5}}, arg_error("value", "set_cli_path")},
      {"cli_status", Json::object(), arg_error("kind", "cli_status")},
      {"set_env_vars", {{"list", Json::array({Json{{"key", "A"}}})}},
       "invalid args `list` for command `set_env_vars`: missing field `value`"},
      {"set_code_checkpoints_enabled", {{"value", "no"}}, arg_error("value", "set_code_checkpoints_enabled")},
      {"set_account_usage_enabled", Json::object(), arg_error("value", "set_account_usage_enabled")},
      {"apply_data_dir_change", {{"newPath", ""}}, "目标目录不能为空"},
      {"apply_data_dir_change", {{"newPath", data_dir().string()}}, "已是当前数据目录，无需迁移"},
      {"apply_data_dir_change", {{"newPath", (data_dir() / "inner").string()}},
       "目标目录不能位于当前目录之内: " + (data_dir() / "inner").string()},
      {"apply_attachment_dir_change", {{"newPath", attachments.string()}}, "已是当前附件目录，无需迁移"},
      {"apply_attachment_dir_change", Json::object(), arg_error("newPath", "apply_attachment_dir_change")},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    std::string text = err(c.cmd, c.args);
    const std::string_view ellipsis = "…";
    if (c.text.ends_with(ellipsis)) {
      EXPECT_EQ(text.rfind(c.text.substr(0, c.text.size() - ellipsis.size()), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }

  // What the good calls left behind, as the task list shows it; refusals changed nothing.
  Json listed = ok("list_tasks", {{"workspaceId", ws}});
  ASSERT_TRUE(listed.is_array());
  bool seen = false;
  for (const auto& task : listed) {
    if (task["id"] != t) continue;
    seen = true;
    EXPECT_EQ(task["title"], "Renamed");
    EXPECT_EQ(task["unread"], true);
    EXPECT_EQ(task["model"], "opus");
    EXPECT_EQ(task["codex_effort"], "xhigh");
    EXPECT_TRUE(task["pi_provider"].is_null());
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(fs::exists(data_dir() / "inner"));
  Json cfg = Json::parse(std::ifstream(root_.path() / "config" / "com.tarnwheel.desktop" / "tarnwheel-bootstrap.json"));
  EXPECT_TRUE(cfg["dataDirOverride"].is_null()) << "no refused data move reached the bootstrap file";
}

// ---- launch settings and the live agent process

TEST_F(ConfigCmdsTest, ChangedLaunchSettingRestartsTheLiveClaudeOthersDoNot) {
  use_fake_claude();
  const int64_t ws = open_workspace(root_.path() / "work");
  const int64_t t = create_task(ws);
  send_turn(t, "one");
  ASSERT_EQ(starts().size(), 1u);
  const int64_t first = starts()[0]["pid"];
  EXPECT_EQ(arg_after(starts()[0]["argv"], "--model"), "sonnet");
  EXPECT_EQ(arg_after(starts()[0]["argv"], "--permission-mode"), "default");

  // Settings that are no Claude Code launch settings: the live process is kept.
  ok("update_task_codex_config", {{"taskId", t}, {"effort", "high"}, {"approval", "readOnly"}});
  ok("set_task_qoder_model", {{"taskId", t}, {"model", "q"}});
  ok("update_task_opencode_effort", {{"taskId", t}, {"effort", "low"}});
  ok("rename_task", {{"taskId", t}, {"title", "kept"}});
  ok("set_task_pinned", {{"taskId", t}, {"pinned", true}});
  // The same Claude settings sent again are no change either.
  ok("update_task_config", {{"taskId", t}, {"model", "sonnet"}, {"effort", "high"}, {"permissionMode", "default"}});
  EXPECT_TRUE(process_alive(first));
  send_turn(t, "two");
  EXPECT_EQ(starts().size(), 1u) << "no new process";
  EXPECT_EQ(user_line_readers(), (std::vector<int64_t>{first, first}));

  // A new model: the running process is replaced on the next send, which launches with it.
  ok("update_task_config", {{"taskId", t}, {"model", "opus"}, {"effort", "high"}, {"permissionMode", "default"}});
  send_turn(t, "three");
  ASSERT_EQ(starts().size(), 2u);
  const int64_t second = starts()[1]["pid"];
  EXPECT_NE(second, first);
  EXPECT_EQ(arg_after(starts()[1]["argv"], "--model"), "opus");
  const Json second_argv = starts()[1]["argv"];
  EXPECT_NE(std::find(second_argv.begin(), second_argv.end(), "--resume=sess-cfg"), second_argv.end())
      << "the session goes on";
  EXPECT_TRUE(eventually([&] { return !process_alive(first); })) << "the old process is ended";
  EXPECT_TRUE(process_alive(second));

  // A new permission mode, likewise.
  ok("update_task_config", {{"taskId", t}, {"model", "opus"}, {"effort", "high"}, {"permissionMode", "plan"}});
  send_turn(t, "four");
  ASSERT_EQ(starts().size(), 3u);
  EXPECT_EQ(arg_after(starts()[2]["argv"], "--permission-mode"), "plan");
  EXPECT_TRUE(eventually([&] { return !process_alive(second); }));
  const int64_t third = starts()[2]["pid"];
  EXPECT_EQ(user_line_readers(), (std::vector<int64_t>{first, first, second, third}));
}

// ---- deletion

TEST_F(ConfigCmdsTest, DeletingATaskOrWorkspaceEndsItsLiveProcessAndCheckpoints) {
  use_fake_claude();
  const int64_t ws = open_workspace(root_.path() / "work");
  const int64_t doomed = create_task(ws, "doomed");
  const int64_t kept = create_task(ws, "kept");
  send_turn(doomed, "hello");
  send_turn(kept, "hello");
  ASSERT_EQ(starts().size(), 2u);
  int64_t doomed_pid = 0, kept_pid = 0;
  for (const auto& s : read_jsonl(log_ / "stdin.jsonl")) {
    (doomed_pid == 0 ? doomed_pid : kept_pid) = s["pid"];
  }
  ASSERT_NE(doomed_pid, kept_pid);
  auto checkpoint = [&](int64_t id) {
    fs::path dir = data_dir() / "checkpoints" / std::to_string(id);
    fs::create_directories(dir / "snap.git" / "objects");
    std::ofstream(dir / "snap.git" / "HEAD") << "ref: refs/heads/main\n";
    return dir;
  };
  const fs::path doomed_cp = checkpoint(doomed), kept_cp = checkpoint(kept);

  EXPECT_TRUE(ok("delete_task", {{"taskId", doomed}}).is_null());
  EXPECT_TRUE(eventually([&] { return !process_alive(doomed_pid); })) << "the deleted task's process is ended";
  EXPECT_TRUE(eventually([&] { return !fs::exists(doomed_cp); })) << "its checkpoint folder goes";
  EXPECT_TRUE(process_alive(kept_pid));
  EXPECT_TRUE(fs::exists(kept_cp));
  EXPECT_EQ(err("set_task_pinned", {{"taskId", doomed}, {"pinned", true}}),
            "not found: task " + std::to_string(doomed));
  EXPECT_TRUE(ok("delete_task", {{"taskId", doomed}}).is_null()) << "twice is fine";

  EXPECT_TRUE(ok("remove_workspace", {{"workspaceId", ws}}).is_null());
  EXPECT_TRUE(eventually([&] { return !process_alive(kept_pid); })) << "the workspace's tasks' processes end";
  EXPECT_TRUE(eventually([&] { return !fs::exists(kept_cp); }));
  EXPECT_TRUE(fs::is_directory(root_.path() / "work")) << "the project folder is never touched";
  for (const auto& w : ok("list_workspaces", Json::object())) EXPECT_NE(w["id"], ws);
}

// ---- worktrees on real git repositories

TEST_F(ConfigCmdsTest, WorktreeReconcileMatchedMissingAdoptedNone) {
  const fs::path base = fs::canonical(root_.path());
  const fs::path repo = base / "repo", linked = base / "wt-feature";
  fs::create_directories(repo);
  ASSERT_TRUE(git(repo, {"init", "-q", "-b", "main"}));
  std::ofstream(repo / "a.txt") << "a\n";
  ASSERT_TRUE(git(repo, {"add", "a.txt"}));
  ASSERT_TRUE(git(repo, {"commit", "-q", "-m", "one"}));
  ASSERT_TRUE(git(repo, {"worktree", "add", "-q", "-b", "feature", linked.string()}));

  use_fake_claude();
  const int64_t ws = open_workspace(repo);
  const int64_t bound = create_task(ws, "bound"), on_main = create_task(ws, "main");
  const int64_t adopt = create_task(ws, "adopt"), none = create_task(ws, "none");

  // Binding records the branch git reports for the folder.
  Json t = ok("set_task_worktree", {{"taskId", bound}, {"worktreePath", linked.string()}});
  EXPECT_EQ(t["worktree_branch"], "feature");
  t = ok("set_task_worktree", {{"taskId", on_main}, {"worktreePath", repo.string()}});
  EXPECT_EQ(t["worktree_branch"], "main");

  // Matched: the branch switched since; the binding follows git.
  ASSERT_TRUE(git(linked, {"checkout", "-q", "-b", "switched"}));
  Json r = ok("reconcile_task_worktree", {{"taskId", bound}});
  EXPECT_EQ(r["worktreeStatus"], "ok");
  EXPECT_EQ(r["task"]["worktree_path"], linked.string());
  EXPECT_EQ(r["task"]["worktree_branch"], "switched");

  // Missing: the main folder is no linked worktree.
  r = ok("reconcile_task_worktree", {{"taskId", on_main}});
  EXPECT_EQ(r["worktreeStatus"], "missing");
  EXPECT_EQ(r["task"]["worktree_path"], repo.string());

  // Adopted: the task's session (recorded from the agent) entered the linked worktree.
  send_turn(adopt, "go");
  std::string project;
  for (char c : linked.string()) project += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  fs::path transcript = root_.path() / "home" / ".claude" / "projects" / project / "sess-cfg.jsonl";
  fs::create_directories(transcript.parent_path());
  {
    std::ofstream out(transcript);
    out << R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"EnterWorktree","id":"tu1"}]}})"
        << "\n"
        << R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":"Created worktree at )"
        << linked.string() << R"( on branch switched"}]}})"
        << "\n";
  }
  r = ok("reconcile_task_worktree", {{"taskId", adopt}});
  EXPECT_EQ(r["worktreeStatus"], "ok");
  EXPECT_EQ(r["task"]["worktree_path"], linked.string());
  EXPECT_EQ(r["task"]["worktree_branch"], "switched");

  // None: no binding and no session.
  r = ok("reconcile_task_worktree", {{"taskId", none}});
  EXPECT_EQ(r["worktreeStatus"], "none");
  EXPECT_TRUE(r["task"]["worktree_path"].is_null());

  // Missing after the worktree was removed; the row is left as it was.
  ASSERT_TRUE(git(repo, {"worktree", "remove", "--force", linked.string()}));
  r = ok("reconcile_task_worktree", {{"taskId", bound}});
  EXPECT_EQ(r["worktreeStatus"], "missing");
  EXPECT_EQ(r["task"]["worktree_branch"], "switched");
}

// ---- moving the data directory

TEST_F(ConfigCmdsTest, DataDirMoveCopiesTheLiveDatabaseAndTheNextStartOpensIt) {
  // The first start seeds the example workspace into the data folder; a copy that meets its
  // staging folder half written fails, so the move here waits for the seeding to end.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(data_dir() / "ExampleWorkspace") && !fs::exists(data_dir() / ".ExampleWorkspace.partial");
  }));
  const int64_t ws = open_workspace(root_.path() / "work");
  for (int i = 0; i < 20; ++i) create_task(ws, "before " + std::to_string(i));
  std::ofstream(data_dir() / "note.txt") << "kept";

  // A second client keeps creating tasks while the move copies.
  std::atomic<bool> finished{false};
  std::atomic<int> created_before_move{0};
  std::atomic<bool> moving{false};
  std::set<int64_t> created;
  std::thread writer([&] {
    auto client = connect();
    int n = 0;
    while (!finished) {
      Json r = client->call("create_task", {{"workspaceId", ws},
                                            {"title", "during " + std::to_string(n++)},
                                            {"model", "sonnet"},
                                            {"effort", "high"},
                                            {"permissionMode", "default"},
                                            {"cliKind", "claude"}},
                            30s);
      if (!r.contains("ok")) continue;
      created.insert(r["ok"]["id"].get<int64_t>());
      // Answered before the move was asked for: committed before the copy.
      if (!moving) ++created_before_move;
    }
  });
  ASSERT_TRUE(eventually([&] { return created_before_move.load() >= 5; }));
  const fs::path target = root_.path() / "moved" / "data";
  moving = true;
  const int floor = 20 + created_before_move.load();
  Json r = ok("apply_data_dir_change", {{"newPath", target.string()}});
  finished = true;
  writer.join();

  EXPECT_EQ(r["oldPath"], fs::canonical(data_dir()).string());
  EXPECT_EQ(r["newPath"], target.string());
  EXPECT_GT(r["migratedBytes"].get<uint64_t>(), 4u);
  Json cfg = Json::parse(std::ifstream(root_.path() / "config" / "com.tarnwheel.desktop" / "tarnwheel-bootstrap.json"));
  EXPECT_EQ(cfg["dataDirOverride"], target.string()) << "the bootstrap file points to the new place";
  EXPECT_TRUE(cfg["attachmentDirOverride"].is_null());
  EXPECT_TRUE(fs::exists(data_dir() / "tarnwheel.db")) << "the old folder is left whole";
  EXPECT_TRUE(fs::exists(data_dir() / "note.txt"));
  EXPECT_EQ(err("apply_data_dir_change", {{"newPath", target.string()}}), "已是当前数据目录，无需迁移")
      << "the current directory is the recorded one";

  // The next start opens the copy: every task answered before the move is there, and the
  // rows form the prefix of what was created.
  stop();
  start();
  Json info = ok("get_bootstrap_config", Json::object());
  EXPECT_EQ(info["dataDir"], target.string());
  std::set<int64_t> ids;
  for (const auto& task : ok("list_tasks", {{"workspaceId", ws}})) ids.insert(task["id"].get<int64_t>());
  EXPECT_GE(static_cast<int>(ids.size()), floor);
  EXPECT_LE(ids.size(), 20 + created.size());
  if (!ids.empty()) {
    EXPECT_EQ(*ids.rbegin() - *ids.begin() + 1, static_cast<int64_t>(ids.size())) << "no gaps";
  }
  std::ifstream note(target / "note.txt");
  std::string text;
  std::getline(note, text);
  EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace tw::testing
