// Test harness of this room: a dispatcher run by two threads, a real store on a temporary
// SQLite file, a private HOME, and an event sink that records what the window would see.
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

#include "commands/task_cmds/task_cmds.h"
#include "dispatch/dispatch.h"
#include "session/session.h"
#include "state/state.h"
#include "store/store.h"

namespace tw::task_cmds::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct RecordingSink : EventSink {
  void emit(std::string_view name, Json payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), std::move(payload));
  }
  std::vector<std::pair<std::string, Json>> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

struct Answer {
  bool ok = false;
  Json value;
};

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
class ScopedUnsetEnv {
 public:
  explicit ScopedUnsetEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::unsetenv(name);
  }
  ~ScopedUnsetEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tw-taskcmds-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    home_ = root_ / "home";
    fs::create_directories(home_);
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);

    store::Sealer sealer{[](std::string_view s) { return "sealed:" + std::string(s); },
                         [](std::string_view s) -> std::optional<std::string> {
                           if (s.substr(0, 7) != "sealed:") return std::nullopt;
                           return std::string(s.substr(7));
                         }};
    state_ = std::make_shared<state::AppState>();
    state_->data_dir = root_ / "data";
    state_->db = std::make_shared<store::StoreHandle>(
        store::StoreHandle::open(state_->data_dir / "tarnwheel.db", {sealer, {}}));
    app_.manage(state_);
    register_commands(dispatcher_);

    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Installs the hooks other subsystems would lend. Call before the first command.
  void set_hooks(TaskCmdsHooks hooks) { app_.manage(std::make_shared<TaskCmdsHooks>(std::move(hooks))); }

  // Delivers a call the way the shell does and waits for its one answer.
  Answer call(std::string name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    dispatcher_.deliver({std::move(name), std::move(args), std::nullopt,
                         [promise, count](bool ok, Json v) {
                           if (count->fetch_add(1) == 0) promise->set_value({ok, std::move(v)});
                           else ADD_FAILURE() << "answered twice";
                         }});
    auto fut = promise->get_future();
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return fut.get();
  }
  Json ok(std::string name, Json args) {
    Answer a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  std::string err(std::string name, Json args) {
    Answer a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << " answered " << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }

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

  fs::path root_, home_;
  std::string old_home_;
  std::shared_ptr<state::AppState> state_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  RecordingSink sink_;
  dispatch::App app_{io_, sink_};
  dispatch::Dispatcher dispatcher_{app_};
};

}  // namespace tw::task_cmds::testing
