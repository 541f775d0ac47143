// Shared by this room's process tests: a running io_context, an App whose events are
// recorded, a real store in a temporary folder, and a driver over them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "claude/claude.h"

namespace tw::claude::testing {

struct Recorded {
  std::string name;
  Json payload;
};

// Keeps every event; waits are bounded because the events come from another process.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view name, Json payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), std::move(payload)});
    cv_.notify_all();
  }
  std::vector<Recorded> snapshot() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until `pred` holds for the events so far; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<Recorded>&)>& pred,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  bool wait_kind(int64_t task, std::string_view kind, size_t count = 1,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::string name = "event/" + std::to_string(task);
    return wait_for(
        [&](const std::vector<Recorded>& evs) {
          size_t n = 0;
          for (const auto& e : evs) n += e.name == name && e.payload.value("kind", "") == kind;
          return n >= count;
        },
        limit);
  }
  bool wait_status(int64_t task, size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return wait_for(
        [&](const std::vector<Recorded>& evs) {
          size_t n = 0;
          for (const auto& e : evs) n += e.name == "task/status" && e.payload["taskId"] == task;
          return n >= count;
        },
        limit);
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
};

inline store::Sealer plain_sealer() {
  return {[](std::string_view clear) { return "sealed:" + std::string(clear); },
          [](std::string_view stored) -> std::optional<std::string> {
            if (!stored.starts_with("sealed:")) return std::nullopt;
            return std::string(stored.substr(7));
          }};
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<Json> read_jsonl(const fs::path& p) {
  std::vector<Json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

inline bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// A killed process takes a moment to become a zombie on a busy machine; give it that
// moment instead of sampling once.
inline bool gone_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (fs::temp_directory_path() / "tw-claude-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    home_ = root_ / "home";
    work_ = root_ / "work";
    log_ = root_ / "log";
    fs::create_directories(home_);
    fs::create_directories(work_);
    fs::create_directories(log_);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    store_ = store::StoreHandle::open(root_ / "data" / "tarnwheel.db", {plain_sealer(), {}});
    {
      auto c = store_.lock();
      auto ws = store::upsert_workspace(*c, "w", work_.string(), false);
      task_ = store::insert_task(*c, ws.id, "t", store::Model::kOpus, store::Effort::kHigh,
                                 PermissionMode::kDefault, CliKind::kClaude, std::nullopt, std::nullopt)
                  .id;
    }
    app_ = std::make_unique<dispatch::App>(io_, sink_);
    emitter_ = std::make_unique<session::TaskEventEmitter>(&sink_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (driver_) run(driver_->stop_all_claude_processes());
    driver_.reset();
    work_guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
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

  fs::path root_, home_, work_, log_;
  std::optional<std::string> old_home_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  RecordingSink sink_;
  std::unique_ptr<dispatch::App> app_;
  std::unique_ptr<session::TaskEventEmitter> emitter_;
  store::StoreHandle store_;
  std::atomic<uint64_t> plugin_generation_{0};
  int64_t task_ = 0;
  std::shared_ptr<ClaudeDriver> driver_;
};

}  // namespace tw::claude::testing
