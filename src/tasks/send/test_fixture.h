// The command tests of this room and of the respond room: the real dispatcher on a
// two-thread runtime, a real store in a temporary folder, the objects install() and
// claude::install() make, and the fake `claude` of tests/fakes (scripted by scenario(), logging starts and stdin).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "drivers/claude/claude.h"
#include "store/tasks.h"
#include "store/workspaces.h"
#include "support/testkit.h"
#include "tasks/send/send.h"

namespace tw::send::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using testkit::Answer;
using testkit::read_jsonl;
using testkit::Recorded;
using testkit::RecordingSink;

class CommandFixture : public ::testing::Test {
 protected:
  // `extra` registers the commands of other rooms the tests need.
  void start(const std::function<void(dispatch::Dispatcher&)>& extra = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    home_ = root_ / "home";
    work_ = root_ / "work";
    log_ = root_ / "log";
    for (const auto& d : {home_, work_, log_}) fs::create_directories(d);
    env_.emplace_back("HOME", home_.string());
    env_.emplace_back("FAKE_CLAUDE_SCENARIO", (root_ / "scenario.json").string());
    env_.emplace_back("FAKE_CLAUDE_LOG", log_.string());

    state_ = testkit::open_state(root_ / "data");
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
    // The Claude Code driver, registered as set-up does.
    claude::install(app_);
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
    env_.clear();
  }

  Answer call(std::string name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    dispatcher_.deliver({std::move(name), std::move(args), std::nullopt,
                         [promise](bool ok, dispatch::Reply v) { promise->set_value({ok, v.value()}); }});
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
    return sink_.wait_kind(task ? task : task_, kind, count);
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
    return testkit::eventually([&] { return stdin_lines().size() >= n; }, std::chrono::seconds(20));
  }

  // Declared first so that it goes last, after the store has closed its file.
  testkit::TempDir dir_{"tw-send"};
  fs::path root_ = dir_.path();
  fs::path home_, work_, log_;
  // A deque, because ScopedEnv can be neither copied nor moved.
  std::deque<testkit::ScopedEnv> env_;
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
