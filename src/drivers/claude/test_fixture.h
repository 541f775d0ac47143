// Shared by this room's process tests: a running io_context, an App whose events are
// recorded, a real store in a temporary folder, and a driver over them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "drivers/claude/claude.h"
#include "support/testkit.h"

namespace tw::claude::testing {

using testkit::gone_within;
using testkit::plain_sealer;
using testkit::process_alive;
using testkit::read_file;
using testkit::read_jsonl;
using testkit::Recorded;
using testkit::RecordingSink;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    home_ = root_ / "home";
    work_ = root_ / "work";
    log_ = root_ / "log";
    fs::create_directories(home_);
    fs::create_directories(work_);
    fs::create_directories(log_);
    home_env_.emplace("HOME", home_.string());
    store_ = store::StoreHandle::open(root_ / "data" / "tarnwheel.db", {plain_sealer(), {}});
    {
      auto c = store_.lock();
      workspace_ = store::upsert_workspace(*c, "w", work_.string(), false).id;
    }
    task_ = add_task("t");
    app_ = std::make_unique<dispatch::App>(io_, sink_);
    emitter_ = std::make_unique<session::TaskEventEmitter>(&sink_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Another task in the same workspace (opus, high effort).
  int64_t add_task(const char* title, CliKind kind = CliKind::kClaude, PermissionMode mode = PermissionMode::kDefault) {
    auto c = store_.lock();
    return store::insert_task(*c, workspace_, title, store::Model::kOpus, store::Effort::kHigh, mode, kind,
                              std::nullopt, std::nullopt)
        .id;
  }

  void TearDown() override {
    if (driver_) run(driver_->stop_all_claude_processes());
    driver_.reset();
    work_guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    home_env_.reset();
  }

  DriverServices services() {
    DriverServices s;
    s.app = app_.get();
    s.store = store_;
    s.emitter = emitter_.get();
    s.plugin_generation = &plugin_generation_;
    return s;
  }

  void make_driver(DriverServices s) { driver_ = ClaudeDriver::create(std::move(s)); }

  // Points the task's family at the fake `claude` of tests/fakes, which plays
  // root_/scenario.json and logs into log_; answers the services to start it with.
  DriverServices fake_claude_services() {
    {
      auto c = store_.lock();
      store::set_cli_path(*c, CliKind::kClaude, std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude");
    }
    auto s = services();
    s.base_env = [this] {
      auto env = platform::Environment::current();
      env.set("FAKE_CLAUDE_SCENARIO", (root_ / "scenario.json").string());
      env.set("FAKE_CLAUDE_LOG", log_.string());
      return env;
    };
    return s;
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }
  void run(asio::awaitable<void> aw) { asio::co_spawn(io_, std::move(aw), asio::use_future).get(); }

  store::Task task() {
    auto c = store_.lock();
    return store::get_task(*c, task_);
  }
  std::vector<Json> task_events() {
    std::vector<Json> out;
    for (auto& e : sink_.snapshot()) {
      if (e.name == "event/" + std::to_string(task_)) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& e : sink_.snapshot()) {
      if (e.name == "task/status" && e.payload["taskId"] == task_) out.push_back(e.payload["status"]);
    }
    return out;
  }

  // Declared first so that it goes last, after the store has closed its file.
  testkit::TempDir dir_{"tw-claude"};
  fs::path root_ = dir_.path();
  fs::path home_, work_, log_;
  std::optional<testkit::ScopedEnv> home_env_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  RecordingSink sink_;
  std::unique_ptr<dispatch::App> app_;
  std::unique_ptr<session::TaskEventEmitter> emitter_;
  store::StoreHandle store_;
  std::atomic<uint64_t> plugin_generation_{0};
  int64_t workspace_ = 0;
  int64_t task_ = 0;
  std::shared_ptr<ClaudeDriver> driver_;
};

}  // namespace tw::claude::testing
