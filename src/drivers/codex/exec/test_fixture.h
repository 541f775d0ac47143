// Shared by this room's process tests: a running io_context, an App whose events are
// recorded, a real store in a temporary folder with one Codex task, and a driver.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "drivers/codex/codex.h"
#include "support/testkit.h"

namespace tw::codex::testing {

using testkit::read_jsonl;

class CodexDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    work_ = root_ / "work";
    log_ = root_ / "log";
    fs::create_directories(work_);
    fs::create_directories(log_);
    home_env_.emplace("HOME", (root_ / "home").string());
    store_ = store::StoreHandle::open(root_ / "data" / "tarnwheel.db", {testkit::plain_sealer(), {}});
    {
      auto c = store_.lock();
      workspace_ = store::upsert_workspace(*c, "w", work_.string(), false).id;
      task_ = store::insert_task(*c, workspace_, "t", store::Model::kOpus, store::Effort::kHigh,
                                 store::PermissionMode::kDefault, store::CliKind::kCodex, std::nullopt, std::nullopt)
                  .id;
      store::set_cli_path(*c, store::CliKind::kCodex, std::string(TW_SOURCE_DIR) + "/tests/fakes/codex/codex");
    }
    app_ = std::make_unique<dispatch::App>(io_, sink_);
    emitter_ = std::make_unique<session::TaskEventEmitter>(&sink_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (driver_) run(driver_->stop_all_codex_processes());
    driver_.reset();
    work_guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    home_env_.reset();
  }

  CodexDriverServices services() {
    CodexDriverServices s;
    s.app = app_.get();
    s.store = store_;
    s.emitter = emitter_.get();
    return s;
  }

  void make_driver(std::chrono::milliseconds timeout = std::chrono::seconds(60), size_t max_line = 16 << 20) {
    CodexDriverServices s;
    s.app = app_.get();
    s.store = store_;
    s.emitter = emitter_.get();
    s.request_timeout = timeout;
    s.max_line_bytes = max_line;
    s.base_env = [this] {
      auto env = platform::Environment::current();
      env.set("FAKE_CODEX_LOG", log_.string());
      return env;
    };
    driver_ = CodexDriver::create(std::move(s));
  }

  CodexSendTurn turn(std::string text, std::optional<std::string> thread = std::nullopt) {
    CodexSendTurn t;
    t.task_id = task_;
    t.cwd = work_.string();
    t.thread_id = std::move(thread);
    t.launch.model = "m";
    t.parts = {session::seg::Text{std::move(text)}};
    return t;
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }
  void run(asio::awaitable<void> aw) { asio::co_spawn(io_, std::move(aw), asio::use_future).get(); }

  std::vector<Json> task_events() {
    std::vector<Json> out;
    for (auto& e : sink_.snapshot()) {
      if (e.name == "event/" + std::to_string(task_)) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (auto& e : task_events()) out.push_back(e["kind"]);
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& e : sink_.snapshot()) {
      if (e.name == "task/status" && e.payload["taskId"] == task_) out.push_back(e.payload["status"]);
    }
    return out;
  }
  std::vector<Json> received() { return read_jsonl(log_ / "in.jsonl"); }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (auto& m : received()) out.push_back(m.contains("method") ? m["method"].get<std::string>() : "<answer>");
    return out;
  }
  bool saw_kind(const std::string& k) {
    auto ks = kinds();
    return std::find(ks.begin(), ks.end(), k) != ks.end();
  }
  store::Task task() {
    auto c = store_.lock();
    return store::get_task(*c, task_);
  }
  pid_t pid() {
    pid_t p = 0;
    driver_->procs().with_task(task_, [&](CodexProcess& cp) { p = cp.child->pid(); });
    return p;
  }

  testkit::TempDir dir_{"tw-codex-drv"};
  fs::path root_ = dir_.path();
  fs::path work_, log_;
  std::optional<testkit::ScopedEnv> home_env_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  testkit::RecordingSink sink_;
  std::unique_ptr<dispatch::App> app_;
  std::unique_ptr<session::TaskEventEmitter> emitter_;
  store::StoreHandle store_;
  int64_t workspace_ = 0, task_ = 0;
  std::shared_ptr<CodexDriver> driver_;
};

}  // namespace tw::codex::testing
