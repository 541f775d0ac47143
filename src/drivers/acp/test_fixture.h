// Shared by the tests of the agents built on the ACP driver (this room's and its families'
// rooms'): a profile for this room's own tests, a real store, the processes' owner with
// short time-outs and the fake ACP agents of tests/fakes/acp. A test installs its family's
// agent after SetUp and sets agent_.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "drivers/acp/acp.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::acp::testing {

namespace fs = std::filesystem;
using store::CliKind;

// An agent of the shape the fake speaks, for the driver's own tests: its session and
// settings in the task's kimi_* columns, each stored setting aligned as it stands.
inline std::shared_ptr<AcpProfile> test_profile() {
  auto p = std::make_shared<AcpProfile>();
  p->kind = CliKind::kKimi;
  p->label = "Kimi Code";
  p->short_name = "Kimi";
  p->process_word = "kimi";
  p->spawn_args = {"acp"};
  p->not_ready_text = "not ready";
  p->stored_session = [](const store::Task& t) { return t.kimi_session_id; };
  p->store_session = [](store::Conn& c, int64_t id, std::string_view session) {
    store::set_kimi_session_id(c, id, session);
  };
  p->model = [](const store::Task& t) { return t.kimi_model; };
  p->thinking = [](const store::Task& t) { return t.kimi_thinking; };
  p->model_key = [](const std::optional<std::string>& model, const std::optional<std::string>& thinking) {
    return model ? std::optional<std::string>(*model + ":" + thinking.value_or("")) : std::nullopt;
  };
  p->model_provider_id = [](const std::optional<std::string>& model) -> std::optional<std::string> {
    if (!model || !model->starts_with("provider:")) return std::nullopt;
    const auto end = model->find(':', 9);
    return model->substr(9, end == std::string::npos ? std::string::npos : end - 9);
  };
  p->aligned_options = [](const store::Task& t) {
    std::vector<AcpAlignedOption> out;
    if (t.kimi_model) out.push_back({"model", *t.kimi_model, *t.kimi_model});
    if (t.kimi_mode) out.push_back({"mode", *t.kimi_mode, *t.kimi_mode});
    return out;
  };
  return p;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(work_);
    state_ = testkit::open_state(root_ / "data");
    {
      auto c = state_->db->lock();
      ws_ = store::upsert_workspace(*c, "w", work_.string(), false).id;
      task_ = add_task(*c, CliKind::kKimi);
      const std::string fakes = std::string(TW_SOURCE_DIR) + "/tests/fakes/acp/";
      store::set_cli_path(*c, CliKind::kKimi, fakes + "kimi");
      store::set_cli_path(*c, CliKind::kHermes, fakes + "hermes");
    }
    app().manage(state_);
    emitter_ = std::make_shared<session::TaskEventEmitter>(&sink_);
    app().manage(emitter_);
    // The processes' owner with short time-outs; an install keeps it and lends it its part.
    AcpServices s;
    s.app = &app();
    s.store = *state_->db;
    s.emitter = emitter_.get();
    s.write_timeout = std::chrono::milliseconds(300);
    agents_ = AcpDriver::create(std::move(s));
    agents_->config_timeout = std::chrono::milliseconds(500);
    app().manage(agents_);
  }
  void TearDown() override {
    if (agents_) agents_->stop_all_acp_processes();
    runner_.stop();
  }

  dispatch::App& app() { return runner_.app(); }
  int64_t add_task(store::Conn& c, CliKind kind) {
    return store::insert_task(c, ws_, "t", store::Model::kOpus, store::Effort::kHigh, store::PermissionMode::kDefault,
                              kind, std::nullopt, std::nullopt)
        .id;
  }
  store::Task row(int64_t id = 0) {
    auto c = state_->db->lock();
    return store::get_task(*c, id ? id : task_);
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(runner_.io(), std::move(aw), boost::asio::use_future).get();
  }
  // The installed agent's profile; the test profile without one.
  std::shared_ptr<const AcpProfile> profile() {
    if (auto agent = std::dynamic_pointer_cast<AcpAgent>(agent_)) return agent->profile();
    return test_profile();
  }
  // A fresh agent process for the task, started in the fake's `mode`.
  void relaunch(const std::string& mode = "") {
    run(agents_->stop_acp_process(task_));
    testkit::write_file(mode_file_, mode);
    AcpLaunch l;
    l.profile = profile();
    l.cwd = work_.string();
    run(agents_->ensure_acp_process(task_, l));
  }
  // The values the fake was asked to set for `option` since the log had `from` lines.
  std::vector<std::string> set_requests(const std::string& option, size_t from = 0) {
    std::vector<std::string> out;
    auto all = testkit::read_jsonl(log_);
    for (size_t i = from; i < all.size(); ++i) {
      auto& r = all[i];
      if (!r.contains("read") || r["read"].value("method", "") != "session/set_config_option") continue;
      if (r["read"]["params"].value("configId", "") == option) out.push_back(r["read"]["params"].value("value", ""));
    }
    return out;
  }
  size_t log_size() { return testkit::read_jsonl(log_).size(); }
  void add_pending_prompt(int64_t id) {
    std::lock_guard l(agents_->held_prompts().mu);
    agents_->held_prompts().map[id].push_back(nlohmann::json{{"kind", "permission_request"}});
  }
  bool has_pending_prompt(int64_t id) {
    std::lock_guard l(agents_->held_prompts().mu);
    return agents_->held_prompts().map.count(id) != 0;
  }
  void send(const std::string& text) {
    run(agents_->send_prompt(profile(), task_, nlohmann::json::array({{{"type", "text"}, {"text", text}}})));
  }
  void given(const std::string& setting, const store::Task& before, const store::Task& after) {
    driver::TaskRef ref{after.id, after.cli_kind};
    run(agent_->apply_setting_given(app(), *state_, ref, setting, before, after));
  }

  testkit::TempDir dir_{"tw-acp-agent"};
  fs::path root_ = dir_.path();
  fs::path work_ = root_ / "work";
  fs::path log_ = root_ / "acp.log";
  fs::path mode_file_ = root_ / "mode";
  // Set before the threads start; the agents inherit them.
  testkit::ScopedEnv home_{"HOME", (root_ / "home").string()};
  testkit::ScopedEnv no_kimi_home_{"KIMI_CODE_HOME", std::nullopt};
  testkit::ScopedEnv fake_log_{"FAKE_ACP_LOG", log_.string()};
  testkit::ScopedEnv fake_mode_{"FAKE_ACP_MODE_FILE", mode_file_.string()};
  testkit::RecordingSink sink_;
  testkit::CommandRunner runner_{sink_};
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<session::TaskEventEmitter> emitter_;
  std::shared_ptr<AcpDriver> agents_;
  std::shared_ptr<driver::AgentDriver> agent_;
  int64_t ws_ = 0;
  int64_t task_ = 0;
};

}  // namespace tw::acp::testing
