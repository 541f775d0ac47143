// The ACP agent behind the driver interface, as set-up installs it, against the fake ACP
// agents of tests/fakes/acp: a real store, real child processes, the task's settings
// carried to its live session, its history and its end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "drivers/acp/acp.h"
#include "support/testkit.h"

namespace tw::acp {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using store::CliKind;

class AcpAgentTest : public ::testing::Test {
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
    // The processes' owner with short time-outs; install keeps it and registers the agent.
    AcpServices s;
    s.app = &app();
    s.store = *state_->db;
    s.emitter = emitter_.get();
    s.state = state_;
    s.kimi_logged_in = [] { return true; };
    s.write_timeout = std::chrono::milliseconds(300);
    agents_ = AcpDriver::create(std::move(s));
    agents_->config_timeout = std::chrono::milliseconds(500);
    app().manage(agents_);
    install(app());
    agent_ = driver::find_driver(app(), CliKind::kKimi);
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
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(runner_.io(), std::move(aw), asio::use_future).get();
  }
  // A fresh agent process for the task, started in the fake's `mode`.
  void relaunch(const std::string& mode = "") {
    run(agents_->stop_acp_process(task_));
    testkit::write_file(mode_file_, mode);
    AcpLaunch l;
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
    std::lock_guard l(state_->acp_pending_permissions.mu);
    state_->acp_pending_permissions.map[id].push_back(nlohmann::json{{"kind", "permission_request"}});
  }
  bool has_pending_prompt(int64_t id) {
    std::lock_guard l(state_->acp_pending_permissions.mu);
    return state_->acp_pending_permissions.map.count(id) != 0;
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

TEST_F(AcpAgentTest, OneAgentServesKimiAndHermes) {
  EXPECT_NE(agent_, nullptr);
  EXPECT_EQ(driver::find_driver(app(), CliKind::kHermes), agent_);
  EXPECT_EQ(driver::find_driver(app(), CliKind::kClaude), nullptr);
  EXPECT_EQ(app().try_state<AcpDriver>(), agents_) << "install keeps the live processes' owner it finds";

  // Without one, install makes it; without the store or the emitter it registers only.
  testkit::RecordingSink sink;
  testkit::CommandRunner bare(sink);
  install(bare.app());
  EXPECT_NE(driver::find_driver(bare.app(), CliKind::kKimi), nullptr);
  EXPECT_EQ(bare.app().try_state<AcpDriver>(), nullptr);
  bare.app().manage(state_);
  bare.app().manage(std::make_shared<session::TaskEventEmitter>(&sink));
  install(bare.app());
  EXPECT_NE(bare.app().try_state<AcpDriver>(), nullptr);
}

TEST_F(AcpAgentTest, KimiModelGoesToTheLiveSessionOrRestarts) {
  struct Case {
    const char* name;
    std::optional<std::string> before, after;
    const char* fake_mode;
    bool deaf;  // the agent stopped reading: the request cannot be written
    std::vector<std::string> sent;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"a built-in model is applied", std::nullopt, "kimi-code/k3", "", false, {"kimi-code/k3"}, false},
      {"the same model again is sent again", "kimi-code/k3", "kimi-code/k3", "", false, {"kimi-code/k3"}, false},
      {"not answered in time restarts", "kimi-code/k3", "kimi-code/k3-256k", "config_silent", false,
       {"kimi-code/k3-256k"}, true},
      {"refused restarts", "kimi-code/k3", "kimi-code/k9", "config_error", false, {"kimi-code/k9"}, true},
      {"write failure restarts", "kimi-code/k3", "other/x", "", true, {}, true},
      {"to a provider reference restarts without a request", "kimi-code/k3", "provider:p1:m", "", false, {}, true},
      {"from a provider reference too", "provider:p1:m", "kimi-code/k3", "", false, {}, true},
      {"cleared from built-in leaves the process", "kimi-code/k3", std::nullopt, "", false, {}, false},
      {"empty text is sent as it is", std::nullopt, "", "", false, {""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relaunch(c.fake_mode);
    if (c.deaf) {
      run(agents_->send_prompt(task_, nlohmann::json::array({{{"type", "text"}, {"text", "closein"}}})));
      ASSERT_TRUE(testkit::eventually([&] {
        for (auto& r : sink_.snapshot())
          if (r.payload.dump().find("deaf now") != std::string::npos) return true;
        return false;
      }));
    }
    add_pending_prompt(task_);
    const size_t from = log_size();
    store::Task before = row(), after = row();
    before.kimi_model = c.before;
    after.kimi_model = c.after;
    given("kimi_model", before, after);
    EXPECT_EQ(set_requests("model", from), c.sent);
    EXPECT_EQ(agents_->has_process(task_), !c.restarts);
    EXPECT_EQ(has_pending_prompt(task_), !c.restarts) << "a restart drops the pending prompts";
  }
}

TEST_F(AcpAgentTest, KimiModeEachTimeItIsGivenThinkingOnlyWhenChanged) {
  relaunch();
  store::Task before = row(), after = row();
  after.kimi_mode = "plan";
  size_t from = log_size();
  given("kimi_mode", before, after);
  EXPECT_EQ(set_requests("mode", from), std::vector<std::string>{"plan"});
  // Unchanged, and still sent: the session may have moved off it on its own.
  from = log_size();
  given("kimi_mode", after, after);
  EXPECT_EQ(set_requests("mode", from), std::vector<std::string>{"plan"});
  store::Task cleared = after;
  cleared.kimi_mode.reset();
  from = log_size();
  given("kimi_mode", after, cleared);
  EXPECT_TRUE(set_requests("mode", from).empty());
  EXPECT_TRUE(agents_->has_process(task_));

  relaunch("config_error");
  add_pending_prompt(task_);
  store::Task yolo = after;
  yolo.kimi_mode = "yolo";
  given("kimi_mode", after, yolo);
  EXPECT_FALSE(agents_->has_process(task_)) << "a refused mode restarts";
  EXPECT_FALSE(has_pending_prompt(task_));

  relaunch();
  store::Task high = row();
  high.kimi_thinking = "high";
  driver::TaskRef ref{task_, CliKind::kKimi};
  run(agent_->apply_settings_change(app(), *state_, ref, high, high));
  EXPECT_TRUE(agents_->has_process(task_)) << "the same level keeps the process";
  run(agent_->apply_settings_change(app(), *state_, ref, row(), high));
  EXPECT_FALSE(agents_->has_process(task_)) << "a running session never takes a new thinking level";
}

TEST_F(AcpAgentTest, LiveConfigOptionsOnlyWithAProcess) {
  driver::TaskRef ref{task_, CliKind::kKimi};
  EXPECT_FALSE(run(agent_->live_config_options(app(), ref)));
  relaunch();
  auto options = run(agent_->live_config_options(app(), ref));
  ASSERT_TRUE(options);
  ASSERT_TRUE(options->is_array()) << options->dump();
  EXPECT_EQ((*options)[0]["id"], "model");
}

TEST_F(AcpAgentTest, HermesModelSwitchesHermesSessionOrClearsItAndRestarts) {
  int64_t id = 0;
  std::string provider;
  {
    auto c = state_->db->lock();
    id = add_task(*c, CliKind::kHermes);
    provider = store::create_model_provider(*c, "P1").id;
    store::ModelProviderEdit edit;
    edit.id = provider;
    edit.name = "P1";
    edit.openai_base_url = "http://127.0.0.1:9/v1";
    store::update_model_provider(*c, edit);
  }
  const fs::path state_db = root_ / "home" / ".hermes" / "state.db";
  fs::create_directories(state_db.parent_path());
  auto hermes_sql = [&](const std::string& text) {
    sqlite3* db = nullptr;
    sqlite3_open(state_db.c_str(), &db);
    std::string out;
    sqlite3_exec(
        db, text.c_str(),
        [](void* o, int, char** v, char**) {
          *static_cast<std::string*>(o) = v[0] ? v[0] : "";
          return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
  };
  hermes_sql("CREATE TABLE sessions(id TEXT PRIMARY KEY, model TEXT, model_config TEXT);"
             "INSERT INTO sessions(id) VALUES ('s1');");
  auto set_model = [&](std::optional<std::string> pid, std::optional<std::string> pmodel, const char* session) {
    store::Task before, after;
    {
      auto c = state_->db->lock();
      store::set_hermes_session_id(*c, id, session);
      before = store::get_task(*c, id);
      after = store::set_hermes_model(*c, id, pid ? *pid + "/" + pmodel.value_or("") : "x", pid, pmodel);
    }
    add_pending_prompt(id);
    given("hermes_model", before, after);
    EXPECT_FALSE(has_pending_prompt(id)) << "the agent restarts whatever happened";
  };

  set_model(provider, "gpt", "s1");
  EXPECT_EQ(row(id).hermes_session_id, "s1");
  EXPECT_EQ(hermes_sql("SELECT model || '|' || model_config FROM sessions WHERE id = 's1'"),
            R"(gpt|{"api_mode":"chat_completions","base_url":"http://127.0.0.1:9/v1","provider":"custom"})");

  struct Case {
    const char* name;
    std::optional<std::string> provider, model;
    const char* session;
  };
  const Case cases[] = {
      {"only a model", std::nullopt, std::nullopt, "s1"},
      {"unknown provider", "ghost", "m", "s1"},
      {"session gone in Hermes", provider, "m", "s-missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_model(c.provider, c.model, c.session);
    EXPECT_FALSE(row(id).hermes_session_id.has_value()) << "the fallback clears the session";
  }
}

TEST_F(AcpAgentTest, StopInterruptAndDeletion) {
  driver::TaskRef ref{task_, CliKind::kKimi};
  relaunch();
  run(agents_->send_prompt(task_, nlohmann::json::array({{{"type", "text"}, {"text", "long"}}})));
  run(agent_->interrupt(app(), *state_, ref));
  EXPECT_TRUE(agents_->has_process(task_)) << "a turn that ends in time keeps its process";
  EXPECT_FALSE(agents_->turn_in_flight(task_));

  run(agent_->stop(app(), *state_, ref));
  EXPECT_FALSE(agents_->has_process(task_));
  EXPECT_EQ(row().status, store::TaskStatus::kIdle);

  relaunch();
  add_pending_prompt(task_);
  run(agent_->clean_up_on_delete(app(), *state_, ref));
  EXPECT_FALSE(agents_->has_process(task_));
  EXPECT_FALSE(has_pending_prompt(task_)) << "a deleted task's prompts go with it";
}

// Kimi Code wire records, as its wire.jsonl holds them.
std::string wire(nlohmann::json record) { return record.dump() + "\n"; }
std::string prompt(const std::string& text) {
  return wire({{"type", "turn.prompt"}, {"origin", {{"kind", "user"}}}, {"input", {{{"text", text}}}}});
}
std::string loop(nlohmann::json event) { return wire({{"type", "context.append_loop_event"}, {"event", std::move(event)}}); }
std::string say(const std::string& text) { return loop({{"type", "content.part"}, {"part", {{"type", "text"}, {"text", text}}}}); }
std::string tool_call(const std::string& id, const std::string& name) {
  return loop({{"type", "tool.call"}, {"toolCallId", id}, {"name", name}, {"args", nlohmann::json::object()}});
}
std::string result(const std::string& id, const std::string& output) {
  return loop({{"type", "tool.result"}, {"toolCallId", id}, {"result", {{"output", output}, {"isError", false}}}});
}

TEST_F(AcpAgentTest, KimiHistoryMainThenSubAgents) {
  driver::TaskRef ref{task_, CliKind::kKimi};
  EXPECT_TRUE(run(agent_->load_history(app(), *state_, ref)).empty()) << "no session, no history";
  {
    auto c = state_->db->lock();
    store::set_kimi_session_id(*c, task_, "k1");
  }
  // A session that Kimi Code has not written yet is an empty history.
  EXPECT_TRUE(run(agent_->load_history(app(), *state_, ref)).empty());

  fs::path agents = root_ / "home" / ".kimi-code" / "sessions" / "g" / "k1" / "agents";
  testkit::write_file(agents / "main" / "wire.jsonl",
                      prompt("look around") + tool_call("c1", "Agent") + result("c1", "agent_id: helper") + say("done"));
  testkit::write_file(agents / "helper" / "wire.jsonl", prompt("read the files") + say("two files"));
  fs::create_directories(agents / "empty");  // no wire.jsonl: adds nothing
  std::vector<std::string> summary;
  for (const auto& e : run(agent_->load_history(app(), *state_, ref))) {
    nlohmann::json m = session::history_entry_to_value(e);
    std::string s = m["role"].get<std::string>() + ": " + m.value("text", m.value("name", ""));
    if (m.contains("parentToolUseId")) s += " @" + m["parentToolUseId"].get<std::string>();
    summary.push_back(s);
  }
  EXPECT_EQ(summary, (std::vector<std::string>{"user: look around", "tool_call: Agent", "assistant: done",
                                               "user: read the files", "assistant: two files @c1"}));
}

TEST_F(AcpAgentTest, HermesHistoryIsEmptyWithoutSessionOrWithoutHermes) {
  int64_t id = 0;
  {
    auto c = state_->db->lock();
    id = add_task(*c, CliKind::kHermes);
  }
  driver::TaskRef ref{id, CliKind::kHermes};
  EXPECT_TRUE(run(agent_->load_history(app(), *state_, ref)).empty());
  {
    auto c = state_->db->lock();
    store::set_hermes_session_id(*c, id, "h");
  }
  // The session is exported through `hermes`; without it the history is empty.
  testkit::ScopedEnv no_hermes("PATH", "/nonexistent");
  EXPECT_TRUE(run(agent_->load_history(app(), *state_, ref)).empty());
}

}  // namespace
}  // namespace tw::acp
