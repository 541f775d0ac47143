// Test harness of this room: a dispatcher run by two threads, a real store on a temporary
// SQLite file, a private HOME, the Claude Code driver registered as set-up does, and an
// event sink that records what the window would see.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "drivers/opencode/opencode.h"
#include "drivers/claude/claude.h"
#include "session/display_event.h"
#include "session/emitter.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "base/core/core.h"
#include "store/enums.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"
#include "support/family_settings.h"
#include "support/testkit.h"
#include "tasks/lifecycle/task_cmds.h"

namespace tw::task_cmds::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using testkit::Answer;
using testkit::read_file;
using testkit::RecordingSink;
using testkit::write_file;

// Transcript lines as Claude Code writes them (only the members the readers look at).
inline std::string user_line(const std::string& text, const std::string& prompt_id) {
  return Json{{"type", "user"},
              {"promptId", prompt_id},
              {"uuid", "u-" + prompt_id},
              {"message", {{"role", "user"}, {"content", text}}}}
      .dump();
}
inline std::string assistant_line(const std::string& text, const std::string& prompt_id,
                                  Json usage = nullptr, bool sidechain = false) {
  Json m = {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}};
  if (!usage.is_null()) m["usage"] = usage;
  Json line = {{"type", "assistant"}, {"promptId", prompt_id}, {"message", m}};
  if (sidechain) line["isSidechain"] = true;
  return line.dump();
}
inline std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Removes an environment variable for the life of the object.
struct ScopedUnsetEnv : testkit::ScopedEnv {
  explicit ScopedUnsetEnv(const char* name) : testkit::ScopedEnv(name, std::nullopt) {}
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    home_ = root_ / "home";
    fs::create_directories(home_);
    home_env_.emplace("HOME", home_.string());
    state_ = testkit::open_state(root_ / "data");
    app_.manage(state_);
    // The families behind the driver interface, registered as set-up does; their own
    // drivers are not started, so their arms refuse or answer without a live session.
    driver::registry(app_).add(store::CliKind::kOpencode, std::make_shared<opencode::OpencodeAgent>());
    if (with_claude_) {
      // Claude Code and Qoder as set-up registers them; no process starts without a send.
      app_.manage(std::make_shared<session::TaskEventEmitter>(&app_.events()));
      claude::install(app_);
      claude_ = app_.try_state<claude::ClaudeDriver>();
    }
    testkit::register_all_family_settings(app_);
    register_commands(runner_.dispatcher());
  }

  void TearDown() override {
    runner_.stop();
    home_env_.reset();
  }

  // A live process record of `task_id` as the driver keeps it while a turn runs, with the
  // prompt ids it began with (`baseline`); nothing runs behind it. Between turns when
  // `baseline` is none.
  void plant_process(int64_t task_id, std::optional<std::set<std::string>> baseline) {
    auto proc = std::make_unique<claude::ClaudeProcess>();
    proc->turn_state = baseline ? claude::TurnState::kRunning : claude::TurnState::kIdle;
    if (baseline) proc->prompt_ids = std::move(*baseline);
    claude_->procs().with([&](auto& map) { map[task_id] = std::move(proc); });
  }
  bool has_process(int64_t task_id) { return claude_ && claude_->procs().contains(task_id); }

  // Installs the hooks other subsystems would lend. Call before the first command.
  void set_hooks(TaskCmdsHooks hooks) { app_.manage(std::make_shared<TaskCmdsHooks>(std::move(hooks))); }

  Answer call(std::string name, Json args) { return runner_.call(std::move(name), std::move(args)); }
  Json ok(std::string name, Json args) { return runner_.ok(std::move(name), std::move(args)); }
  std::string err(std::string name, Json args) { return runner_.err(std::move(name), std::move(args)); }

  // A workspace row for `dir` (created), straight through the store.
  store::Workspace add_workspace(const fs::path& dir) {
    fs::create_directories(dir);
    auto conn = state_->db->lock();
    return store::upsert_workspace(*conn, dir.filename().string(), dir.string(), false);
  }
  store::Task add_task(int64_t workspace_id, store::CliKind kind, std::string title = "T") {
    auto conn = state_->db->lock();
    return store::insert_task(*conn, workspace_id, title, store::Model::kOpus,
                              store::Effort::kHigh, store::PermissionMode::kDefault, kind,
                              std::nullopt, std::nullopt);
  }
  // A Claude Code (or Qoder) task with a session in the workspace folder `dir`.
  store::Task add_session_task(const fs::path& dir, store::CliKind kind, const std::string& sid) {
    auto ws = add_workspace(dir);
    auto t = add_task(ws.id, kind);
    auto conn = state_->db->lock();
    if (kind == store::CliKind::kQoder) store::set_qoder_session_id(*conn, t.id, sid);
    else store::set_claude_session_id(*conn, t.id, sid);
    return store::get_task(*conn, t.id);
  }
  store::Task get_task(int64_t id) {
    auto conn = state_->db->lock();
    return store::get_task(*conn, id);
  }

  testkit::TempDir tmp_{"tw-taskcmds"};
  fs::path root_, home_;
  std::optional<testkit::ScopedEnv> home_env_;
  std::shared_ptr<state::AppState> state_;
  // Cleared by a fixture's constructor to run without the Claude Code driver.
  bool with_claude_ = true;
  std::shared_ptr<claude::ClaudeDriver> claude_;
  RecordingSink sink_;
  testkit::CommandRunner runner_{sink_};
  dispatch::App& app_ = runner_.app();
};

}  // namespace tw::task_cmds::testing
