// Test harness of the config commands: a real store in a temp folder, the dispatcher with
// these commands registered, calls delivered the way the shell delivers them, and hooks
// that record what they were asked to do.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/executor_work_guard.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "dispatch/state.h"
#include "store/settings.h"
#include "store/workspaces.h"
#include "support/family_settings.h"
#include "support/testkit.h"
#include "tasks/settings/config_cmds.h"

namespace tw::config_cmds::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every family's own settings, as set-up registers them: in the app's registry and, given
// a dispatcher, their setting commands.
inline void register_family_settings(dispatch::App& app, dispatch::Dispatcher* d = nullptr) {
  testkit::register_all_family_settings(app);
  std::vector<std::shared_ptr<const driver::FamilySettings>> all;
  for (const auto& [family, settings] : testkit::all_family_settings()) all.push_back(settings);
  if (d) register_family_setting_commands(*d, all);
}

using testkit::Answer;
using testkit::git;
using testkit::plain_sealer;

// What the hooks were asked, in order ("tui 3", "stop_pi 3", ...).
struct HookLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    // Agent homes (session transcripts, Hermes) live under this HOME. Set before any thread.
    setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "home");
    folders_.data = root_ / "share" / "com.tarnwheel.desktop";
    folders_.config = root_ / "config" / "com.tarnwheel.desktop";
    state_ = testkit::open_state(folders_.data);
    db_ = state_->db;
    app_.manage(state_);
    Hooks& h = hooks(app_);
    h.app_folders = [this] { return folders_; };
    h.end_task_tui_if_active = [this](int64_t id) { log_.add("tui " + std::to_string(id)); };
    h.bridge_push_task_updated = [this](int64_t id) { log_.add("bridge " + std::to_string(id)); };
    register_commands(runner_.dispatcher());
    register_family_settings(app_, &runner_.dispatcher());
  }

  void TearDown() override { runner_.stop(); }

  Hooks& h() { return hooks(app_); }

  Answer call(std::string name, Json args) { return runner_.call(std::move(name), std::move(args), std::chrono::seconds(30)); }
  Json ok(std::string name, Json args) { return runner_.ok(std::move(name), std::move(args)); }
  std::string err(std::string name, Json args) { return runner_.err(std::move(name), std::move(args)); }

  int64_t workspace(const std::string& path = "/tmp/ws") {
    auto g = db_->lock();
    return store::upsert_workspace(*g, "ws", path, false).id;
  }
  int64_t task(int64_t ws, store::CliKind kind = store::CliKind::kClaude) {
    auto g = db_->lock();
    return store::insert_task(*g, ws, "t", store::Model::kOpus, store::Effort::kHigh,
                              store::PermissionMode::kDefault, kind, std::nullopt, std::nullopt)
        .id;
  }
  store::Task get(int64_t id) {
    auto g = db_->lock();
    return store::get_task(*g, id);
  }
  void sql(const std::string& text) {
    auto g = db_->lock();
    char* e = nullptr;
    int rc = sqlite3_exec(g->db(), text.c_str(), nullptr, nullptr, &e);
    std::string msg = e ? e : "";
    sqlite3_free(e);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }
  std::optional<std::string> setting(const std::string& key) {
    auto g = db_->lock();
    return store::get_setting(*g, key);
  }

  testkit::TempDir tmp_{"tw_config"};
  fs::path root_;
  bootstrap::AppFolders folders_;
  std::shared_ptr<store::StoreHandle> db_;
  std::shared_ptr<state::AppState> state_;
  HookLog log_;
  testkit::NullSink sink_;
  testkit::CommandRunner runner_{sink_};
  dispatch::App& app_ = runner_.app();
};

}  // namespace tw::config_cmds::testing
