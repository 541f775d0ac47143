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

#include "commands/config/config_cmds.h"
#include "platform/platform.h"
#include "state/state.h"

namespace tw::config_cmds::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Answer {
  bool ok = false;
  Json value;
};

struct NullSink : EventSink {
  void emit(std::string_view, nlohmann::json) override {}
};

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

inline store::Sealer plain_sealer() {
  return {[](std::string_view clear) { return "sealed:" + std::string(clear); },
          [](std::string_view stored) -> std::optional<std::string> {
            if (stored.substr(0, 7) != "sealed:") return std::nullopt;
            return std::string(stored.substr(7));
          }};
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw_config_XXXXXX";
    root_ = mkdtemp(tmpl);
    // Agent homes (session transcripts, Hermes) live under this HOME. Set before any thread.
    setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "home");
    folders_.data = root_ / "share" / "com.tarnwheel.desktop";
    folders_.config = root_ / "config" / "com.tarnwheel.desktop";
    db_ = std::make_shared<store::StoreHandle>(
        store::StoreHandle::open(folders_.data / "tarnwheel.db", {plain_sealer(), {}}));
    auto st = std::make_shared<state::AppState>();
    st->db = db_;
    st->data_dir = folders_.data;
    st->attachment_dir = folders_.data / "attachments";
    state_ = st;
    app_.manage(st);
    Hooks& h = hooks(app_);
    h.app_folders = [this] { return folders_; };
    h.end_task_tui_if_active = [this](int64_t id) { log_.add("tui " + std::to_string(id)); };
    h.bridge_push_task_updated = [this](int64_t id) { log_.add("bridge " + std::to_string(id)); };
    register_commands(dispatcher_);
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    app_.blocking().join();
    fs::remove_all(root_);
  }

  Hooks& h() { return hooks(app_); }

  Answer call(std::string name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    dispatcher_.deliver({std::move(name), std::move(args), std::nullopt,
                         [promise](bool ok, Json v) { promise->set_value({ok, std::move(v)}); }});
    auto fut = promise->get_future();
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return fut.get();
  }
  // The answer of a call that must succeed.
  Json ok(std::string name, Json args) {
    Answer a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value;
    return a.value;
  }
  // The error text of a call that must fail.
  std::string err(std::string name, Json args) {
    Answer a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << " answered " << a.value;
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }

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

  fs::path root_;
  bootstrap::AppFolders folders_;
  std::shared_ptr<store::StoreHandle> db_;
  std::shared_ptr<state::AppState> state_;
  HookLog log_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  NullSink sink_;
  dispatch::App app_{io_, sink_};
  dispatch::Dispatcher dispatcher_{app_};
};

// Runs git in `dir`; fails the test on a non-zero exit. Answers stdout.
inline std::string git(const fs::path& dir, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = "git";
  o.args = std::move(args);
  o.cwd = dir;
  o.env.set("GIT_AUTHOR_NAME", "t");
  o.env.set("GIT_AUTHOR_EMAIL", "t@example.invalid");
  o.env.set("GIT_COMMITTER_NAME", "t");
  o.env.set("GIT_COMMITTER_EMAIL", "t@example.invalid");
  o.env.set("GIT_CONFIG_NOSYSTEM", "1");
  o.die_with_parent = false;
  auto r = platform::run_to_completion(std::move(o), std::chrono::seconds(30));
  EXPECT_TRUE(r.status.success()) << r.err;
  return r.out;
}

}  // namespace tw::config_cmds::testing
