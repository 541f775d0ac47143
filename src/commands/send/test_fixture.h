// The command tests of this room and of the respond room: the real dispatcher on a
// two-thread runtime, a real store in a temporary folder, the objects install() makes, and
// the fake `claude` of tests/fakes (scripted by scenario(), logging starts and stdin).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "commands/send/send.h"

namespace tw::send::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Recorded {
  std::string name;
  Json payload;
};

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
  // Bounded: the events come from another process.
  bool wait_for(const std::function<bool(const std::vector<Recorded>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(events_); });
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

struct Answer {
  bool ok = false;
  Json value;
};

inline std::vector<Json> read_jsonl(const fs::path& p) {
  std::vector<Json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

class CommandFixture : public ::testing::Test {
 protected:
  // `extra` registers the commands of other rooms the tests need.
  void start(const std::function<void(dispatch::Dispatcher&)>& extra = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (fs::temp_directory_path() / "tw-send-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    home_ = root_ / "home";
    work_ = root_ / "work";
    log_ = root_ / "log";
    for (const auto& d : {home_, work_, log_}) fs::create_directories(d);
    save_env("HOME", home_.string());
    save_env("FAKE_CLAUDE_SCENARIO", (root_ / "scenario.json").string());
    save_env("FAKE_CLAUDE_LOG", log_.string());

    store::Sealer sealer{[](std::string_view s) { return "sealed:" + std::string(s); },
                         [](std::string_view s) -> std::optional<std::string> {
                           if (s.substr(0, 7) != "sealed:") return std::nullopt;
                           return std::string(s.substr(7));
                         }};
    state_ = std::make_shared<state::AppState>();
    state_->data_dir = root_ / "data";
    state_->db = std::make_shared<store::StoreHandle>(
        store::StoreHandle::open(state_->data_dir / "tarnwheel.db", {sealer, {}}));
    {
      auto c = state_->db->lock();
      workspace_ = store::upsert_workspace(*c, "w", work_.string(), false).id;
      task_ = store::insert_task(*c, workspace_, "t", store::Model::kOpus, store::Effort::kHigh,
                                 store::PermissionMode::kDefault, store::CliKind::kClaude, std::nullopt, std::nullopt)
                  .id;
      const std::string fake = std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude";
      store::set_cli_path(*c, store::CliKind::kClaude, fake);
      store::set_cli_path(*c, store::CliKind::kQoder, fake);
    }
    app_.manage(state_);
    hooks_ = std::make_shared<SendHooks>();
    app_.manage(hooks_);
    install(app_);
    driver_ = app_.try_state<claude::ClaudeDriver>();
    register_commands(dispatcher_);
    if (extra) extra(dispatcher_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (driver_) {
      boost::asio::co_spawn(io_, driver_->stop_all_claude_processes(), boost::asio::use_future).get();
    }
    work_guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    for (auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  Answer call(std::string name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    dispatcher_.deliver({std::move(name), std::move(args), std::nullopt,
                         [promise](bool ok, Json v) { promise->set_value({ok, std::move(v)}); }});
    auto fut = promise->get_future();
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return fut.get();
  }

  Json send_args(const std::string& text, int64_t task = 0) {
    Json part = {{"kind", "text"}, {"text", text}};
    return Json{{"taskId", task ? task : task_}, {"parts", Json::array({part})}, {"displaySegments", Json::array({part})}};
  }

  void scenario(std::vector<std::vector<Json>> runs) {
    std::ofstream(root_ / "scenario.json") << Json{{"runs", runs}}.dump();
  }

  template <class F>
  auto with_store(F&& f) {
    auto c = state_->db->lock();
    return f(*c);
  }
  store::TaskStatus stored_status(int64_t task = 0) {
    return with_store([&](store::Conn& c) { return store::get_task(c, task ? task : task_).status; });
  }
  std::vector<std::string> statuses(int64_t task = 0) {
    std::vector<std::string> out;
    for (auto& e : sink_.snapshot()) {
      if (e.name == "task/status" && e.payload["taskId"] == (task ? task : task_)) out.push_back(e.payload["status"]);
    }
    return out;
  }
  std::vector<Json> task_events(int64_t task = 0) {
    std::vector<Json> out;
    std::string name = "event/" + std::to_string(task ? task : task_);
    for (auto& e : sink_.snapshot()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  bool wait_kind(std::string_view kind, size_t count = 1, int64_t task = 0) {
    std::string name = "event/" + std::to_string(task ? task : task_);
    return sink_.wait_for([&](const std::vector<Recorded>& evs) {
      size_t n = 0;
      for (const auto& e : evs) n += e.name == name && e.payload.value("kind", "") == kind;
      return n >= count;
    });
  }
  bool wait_last_status(std::string_view status, int64_t task = 0) {
    const int64_t id = task ? task : task_;
    return sink_.wait_for([&](const std::vector<Recorded>& evs) {
      for (auto it = evs.rbegin(); it != evs.rend(); ++it) {
        if (it->name == "task/status" && it->payload["taskId"] == id) return it->payload["status"] == status;
      }
      return false;
    });
  }
  bool has_process(int64_t task = 0) { return driver_ && driver_->procs().contains(task ? task : task_); }
  std::vector<Json> starts() { return read_jsonl(log_ / "starts.jsonl"); }
  std::vector<std::string> stdin_lines() {
    std::vector<std::string> out;
    for (auto& l : read_jsonl(log_ / "stdin.jsonl")) out.push_back(l["line"]);
    return out;
  }
  // Waits until the fake has read `n` lines.
  bool wait_stdin(size_t n) {
    for (int i = 0; i < 400; ++i) {
      if (stdin_lines().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void save_env(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  fs::path root_, home_, work_, log_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  RecordingSink sink_;
  dispatch::App app_{io_, sink_};
  dispatch::Dispatcher dispatcher_{app_};
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<SendHooks> hooks_;
  std::shared_ptr<claude::ClaudeDriver> driver_;
  int64_t workspace_ = 0;
  int64_t task_ = 0;
};

// Lines of the fake's scenarios.
inline Json step_write(Json line) { return Json{{"write", std::move(line)}}; }
inline Json read_user() { return Json{{"read", "user"}, {"echo", true}}; }
inline Json read_control() { return Json{{"read", "control_response"}}; }
inline Json init_line(const char* sid) {
  return Json{{"type", "system"}, {"subtype", "init"}, {"session_id", sid}};
}
inline Json assistant_text(const char* text) {
  return Json{{"type", "assistant"},
              {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}},
              {"parent_tool_use_id", nullptr}};
}
inline Json result_line(bool is_error = false) {
  return Json{{"type", "result"}, {"subtype", "success"}, {"is_error", is_error}};
}
inline Json can_use_tool(const std::string& id, const std::string& tool, Json input) {
  return Json{{"type", "control_request"},
              {"request_id", id},
              {"request", {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", std::move(input)}}}};
}

}  // namespace tw::send::testing
