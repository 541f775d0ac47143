// The driver against the fake ACP agent of tests/fakes/acp: real child processes, a real
// store, an injected clock for the idle reaper.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <sstream>
#include <thread>

#include "drivers/acp/acp.h"
#include "drivers/acp/test_fixture.h"
#include "store/task_family_config.h"
#include "support/driver_fixture.h"

namespace tw::acp {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class AcpDriverTest : public testkit::DriverFixture {
 protected:
  AcpDriverTest() : DriverFixture("tw-test", store::CliKind::kKimi) {}

  void TearDown() override {
    // The io threads stop first: a reader still carrying out the agent's last line must not
    // run on a driver that is being destroyed.
    DriverFixture::TearDown();
    driver_.reset();
  }

  void make_driver(std::string mode = "", const std::function<void(AcpServices&)>& tune = {}) {
    auto s = driver_services<AcpServices>();
    s.find_program = [](std::string_view, std::optional<std::string_view>) { return fake_program("acp", "kimi"); };
    s.base_env = [this, mode] { return environment_with({{"FAKE_ACP_MODE", mode}, {"FAKE_ACP_LOG", log_.string()}}); };
    if (tune) tune(s);
    driver_ = AcpDriver::create(std::move(s));
    driver_->interrupt_wait = std::chrono::milliseconds(400);
    driver_->config_timeout = std::chrono::milliseconds(500);
  }
  void launch(std::shared_ptr<const AcpProfile> profile = testing::test_profile()) {
    profile_ = profile;
    AcpLaunch l;
    l.profile = std::move(profile);
    l.cwd = work_.string();
    run(driver_->ensure_acp_process(task_, l));
  }
  void prompt(const std::string& text) {
    run(driver_->send_prompt(profile_, task_, nlohmann::json::array({{{"type", "text"}, {"text", text}}})));
  }
  static std::shared_ptr<const AcpProfile> with_handshake(std::chrono::milliseconds timeout) {
    auto p = testing::test_profile();
    p->handshake_timeout = timeout;
    return p;
  }
  // An agent whose quiet turns are told in the chat.
  static std::shared_ptr<const AcpProfile> watched() {
    auto p = testing::test_profile();
    p->stall_notice = "quiet for long";
    return p;
  }
  std::vector<nlohmann::json> reads(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (auto& l : testkit::read_jsonl(log_))
      if (l.contains("read") && l["read"].value("method", "") == method) out.push_back(l["read"]);
    return out;
  }

  fs::path log_ = root_.path() / "acp.log";
  std::shared_ptr<AcpDriver> driver_;
  std::shared_ptr<const AcpProfile> profile_ = testing::test_profile();
};

TEST_F(AcpDriverTest, IdleReaperWithInjectedClock) {
  make_driver();
  auto now = std::chrono::steady_clock::now();
  launch();
  auto pid = *driver_->process_pid(task_);
  driver_->reap_idle(now + std::chrono::seconds(3600));
  EXPECT_TRUE(driver_->has_process(task_)) << "exactly an hour is not more than an hour";
  prompt("stall");
  driver_->reap_idle(now + std::chrono::hours(5));
  EXPECT_TRUE(driver_->has_process(task_)) << "a turn in flight is never reaped";
  run(driver_->stop_acp_process(task_));
  EXPECT_TRUE(testkit::gone_within(pid));

  launch();
  pid = *driver_->process_pid(task_);
  driver_->reap_idle(std::chrono::steady_clock::now() + std::chrono::seconds(3601));
  EXPECT_FALSE(driver_->has_process(task_));
  EXPECT_TRUE(testkit::gone_within(pid));
}

TEST_F(AcpDriverTest, ConfigOptionOutcomes) {
  struct Case {
    const char* mode;
    bool want;
  };
  const Case cases[] = {{"", true}, {"config_error", false}, {"config_silent", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    make_driver(c.mode);
    EXPECT_TRUE(run(driver_->acp_set_config_option(task_, "mode", "plan"))) << "no process: nothing to do";
    launch();
    EXPECT_EQ(run(driver_->acp_set_config_option(task_, "mode", "plan")), c.want);
    auto sent = reads("session/set_config_option");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["params"], (nlohmann::json{{"configId", "mode"}, {"sessionId", sent.back()["params"]["sessionId"]},
                                                     {"value", "plan"}}));
    auto options = driver_->acp_get_config_options(task_);
    ASSERT_TRUE(options);
    EXPECT_EQ(acp_config_current_value(*options, "model"), "kimi-code/k2");
    run(driver_->stop_acp_process(task_));
    EXPECT_FALSE(driver_->acp_get_config_options(task_));
  }
}

// An agent that offers modes and models and no configOptions (as claude-code-acp does)
// gets session/set_mode and session/set_model, at start and live; what it does not offer
// or refuses is told in the chat.
TEST_F(AcpDriverTest, ModesAndModelsSetTheWayTheAgentOffersThem) {
  {
    auto c = store_.lock();
    store::set_kimi_config(*c, task_, std::string("kimi-code/k3"), std::string("plan"), std::nullopt);
  }
  make_driver("modes");
  launch();
  auto notes = [&] {
    std::vector<std::string> out;
    for (auto& r : sink_.snapshot())
      if (r.payload.value("kind", "") == "system_note") out.push_back(r.payload.value("text", ""));
    return out;
  };
  auto set_mode = reads("session/set_mode");
  ASSERT_EQ(set_mode.size(), 1u) << "the stored mode is aligned at start";
  EXPECT_EQ(set_mode[0]["params"], (nlohmann::json{{"sessionId", set_mode[0]["params"]["sessionId"]}, {"modeId", "plan"}}));
  auto set_model = reads("session/set_model");
  ASSERT_EQ(set_model.size(), 1u);
  EXPECT_EQ(set_model[0]["params"]["modelId"], "kimi-code/k3");
  EXPECT_TRUE(reads("session/set_config_option").empty());
  EXPECT_TRUE(notes().empty());

  EXPECT_TRUE(run(driver_->acp_set_config_option(task_, "mode", "default")));
  EXPECT_EQ(reads("session/set_mode").back()["params"]["modeId"], "default");
  std::string refusal;
  EXPECT_FALSE(run(driver_->acp_set_config_option(task_, "mode", "yolo", &refusal)));
  EXPECT_EQ(refusal, "Kimi Code 未接受 mode=yolo: Internal error");
  EXPECT_TRUE(reads("session/set_config_option").empty());

  // A stored mode the agent does not offer is skipped at start, and the chat says so.
  run(driver_->stop_acp_process(task_));
  {
    auto c = store_.lock();
    store::set_kimi_config(*c, task_, std::string("kimi-code/k2"), std::string("yolo"), std::nullopt);
  }
  const size_t sent = reads("session/set_mode").size();
  launch();
  EXPECT_EQ(reads("session/set_mode").size(), sent);
  EXPECT_EQ(reads("session/set_model").size(), 1u) << "the model in force is not set again";
  EXPECT_EQ(notes(), std::vector<std::string>{"Kimi Code 不提供 mode=yolo(可选: default, plan),未能应用"});
}

// A live agent whose provider changed what it gives a launch (a key, an address) is
// replaced at the next turn; a change that gives the launch nothing new keeps it.
TEST_F(AcpDriverTest, ProviderEditReplacesTheAgentLaunchedWithIt) {
  std::string provider;
  {
    auto c = store_.lock();
    provider = store::create_model_provider(*c, "Fake").id;
    store::update_model_provider(*c, {.id = provider, .name = "Fake", .anthropic_base_url = "http://127.0.0.1:1",
                                      .api_key = "sk-old", .models = {"m"}});
    store::set_kimi_config(*c, task_, "provider:" + provider + ":m", std::nullopt, std::nullopt);
  }
  make_driver();
  launch();
  const pid_t first = *driver_->process_pid(task_);
  auto edit = [&](const std::string& name, const std::string& key) {
    auto c = store_.lock();
    store::update_model_provider(*c, {.id = provider, .name = name, .anthropic_base_url = "http://127.0.0.1:1",
                                      .api_key = key, .models = {"m"}});
  };
  edit("Renamed", "sk-old");
  launch();
  EXPECT_EQ(*driver_->process_pid(task_), first);
  edit("Renamed", "sk-new");
  launch();
  EXPECT_NE(*driver_->process_pid(task_), first);
  EXPECT_TRUE(testkit::gone_within(first));
  EXPECT_EQ(reads("session/load").size(), 1u) << "the new agent goes on in the task's session";
}

// A change of the agent's MCP servers replaces its live agent at the next launch, which
// goes on in the task's session; a change of another agent's servers keeps it.
TEST_F(AcpDriverTest, AnMcpChangeReplacesTheAgentAtItsNextLaunch) {
  make_driver();
  launch();
  const pid_t first = *driver_->process_pid(task_);
  driver_->mark_mcp_servers_stale(store::CliKind::kHermes);
  launch();
  EXPECT_EQ(*driver_->process_pid(task_), first);
  driver_->mark_mcp_servers_stale(store::CliKind::kKimi);
  launch();
  const pid_t second = *driver_->process_pid(task_);
  EXPECT_NE(second, first);
  EXPECT_TRUE(testkit::gone_within(first));
  EXPECT_EQ(reads("session/load").size(), 1u) << "the new agent goes on in the task's session";
  launch();
  EXPECT_EQ(*driver_->process_pid(task_), second) << "the new agent read the servers as they are";
}

// An agent that is ended may still be writing the session the task goes on in: however it
// was ended, the task's next agent starts only once it is gone, and loads the session then.
// One that does not end by itself is killed once the grace is over.
TEST_F(AcpDriverTest, TheNextAgentStartsOnceThePreviousOneHasEnded) {
  struct Case {
    const char* name;
    const char* mode;
    std::function<void()> end;  // none: the next launch replaces the agent itself
  };
  const Case cases[] = {
      {"stopped", "term_write", [&] { run(driver_->stop_acp_process(task_)); }},
      {"reaped when idle", "term_write",
       [&] { driver_->reap_idle(std::chrono::steady_clock::now() + 3601s); }},
      {"replaced at a launch", "term_write",
       [&] { driver_->mark_mcp_servers_stale(store::CliKind::kKimi); }},
      {"deaf to the request", "term_ignore", [&] { run(driver_->stop_acp_process(task_)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    {
      auto conn = store_.lock();
      store::clear_all_session_ids(*conn, task_);
    }
    make_driver(c.mode);
    driver_->end_grace = 300ms;
    launch();
    const pid_t first = *driver_->process_pid(task_);
    const auto t0 = std::chrono::steady_clock::now();
    c.end();
    launch();
    EXPECT_NE(*driver_->process_pid(task_), first);
    EXPECT_FALSE(testkit::process_alive(first)) << "the next agent started beside the previous one";
    const auto lines = testkit::read_jsonl(log_);
    std::vector<size_t> starts;
    std::optional<size_t> ended;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].contains("start")) starts.push_back(i);
      if (lines[i].value("ended", 0) == first) ended = i;
    }
    ASSERT_EQ(starts.size(), 2u);
    if (std::string(c.mode) == "term_write") {
      ASSERT_TRUE(ended) << "the agent was not given the time to end by itself";
      EXPECT_LT(*ended, starts[1]);
    } else {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, driver_->end_grace);
    }
    EXPECT_EQ(reads("session/load").size(), 1u) << "the next agent goes on in the task's session";
    const pid_t second = *driver_->process_pid(task_);
    run(driver_->stop_acp_process(task_));
    EXPECT_TRUE(testkit::gone_within(second));
  }
}

TEST_F(AcpDriverTest, StopDuringAConfigWaitCountsAsApplied) {
  make_driver("config_silent");
  launch();
  driver_->config_timeout = std::chrono::seconds(10);
  auto pending = asio::co_spawn(io_, driver_->acp_set_config_option(task_, "mode", "plan"), asio::use_future);
  ASSERT_TRUE(testkit::eventually([&] { return !reads("session/set_config_option").empty(); }));
  run(driver_->stop_acp_process(task_));
  EXPECT_TRUE(pending.get());
}

TEST_F(AcpDriverTest, StoredSettingsAlignedAtStart) {
  {
    auto c = store_.lock();
    store::set_kimi_config(*c, task_, std::string("kimi-code/k3"), std::string("plan"), std::string("high"));
  }
  make_driver();
  launch();
  auto sent = reads("session/set_config_option");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["params"]["configId"], "model");
  EXPECT_EQ(sent[0]["params"]["value"], "kimi-code/k3");
  EXPECT_EQ(sent[1]["params"]["configId"], "mode");
  EXPECT_EQ(sent[1]["params"]["value"], "plan");
  // A value the session does not offer is skipped; one already current sends nothing.
  run(driver_->stop_acp_process(task_));
  {
    auto c = store_.lock();
    store::set_kimi_config(*c, task_, std::string("kimi-code/k9"), std::string("default"), std::nullopt);
  }
  launch();
  EXPECT_EQ(reads("session/set_config_option").size(), 2u);
  EXPECT_EQ(reads("session/load").size(), 1u) << "the second process loads the stored session";
}

// A task whose session was cleared (a fresh start) gets a new agent with a new session; a
// task that still names the live session keeps its agent.
TEST_F(AcpDriverTest, AClearedSessionStartsAFreshAgent) {
  make_driver();
  launch();
  launch();
  EXPECT_EQ(reads("session/new").size(), 1u) << "the same agent goes on";
  {
    auto c = store_.lock();
    store::clear_all_session_ids(*c, task_);
  }
  launch();
  EXPECT_EQ(reads("session/new").size(), 2u);
  EXPECT_EQ(reads("session/load").size(), 0u);
  auto c = store_.lock();
  EXPECT_TRUE(store::get_task(*c, task_).kimi_session_id.has_value());
}

TEST_F(AcpDriverTest, InterruptLateStopsAndEndsTheTurn) {
  make_driver();
  launch();
  auto pid = *driver_->process_pid(task_);
  prompt("stall");
  run(driver_->acp_interrupt(task_));
  EXPECT_FALSE(driver_->has_process(task_));
  EXPECT_TRUE(testkit::gone_within(pid));
  EXPECT_EQ(reads("session/cancel").size(), 1u);
  EXPECT_EQ(statuses().back(), "idle");

  // In time: the agent ends the turn "cancelled"; the process stays.
  launch();
  pid = *driver_->process_pid(task_);
  prompt("long");
  run(driver_->acp_interrupt(task_));
  EXPECT_TRUE(driver_->has_process(task_));
  EXPECT_TRUE(testkit::process_alive(pid));
  EXPECT_FALSE(driver_->turn_in_flight(task_));
}

TEST_F(AcpDriverTest, HandshakeThatNeverAnswersTimesOut) {
  make_driver("init_stall");
  try {
    launch(with_handshake(std::chrono::milliseconds(300)));
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text().rfind("Kimi Code 握手失败: internal: Kimi Code initialize 响应超时", 0), 0u) << e.text();
  }
  EXPECT_FALSE(driver_->has_process(task_));
}

// A stop while the agent is still in its handshake once left it running until the
// handshake timed out, with the task already shown idle.
TEST_F(AcpDriverTest, StopEndsAnAgentStuckInItsHandshake) {
  make_driver("init_stall");
  auto agent_pids = [] {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = testkit::read_file(e.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == ::getpid() && state != 'Z' && testkit::read_file(e.path() / "cmdline").find("kimi") != std::string::npos) {
        out.push_back(static_cast<pid_t>(std::stoi(name)));
      }
    }
    return out;
  };
  auto started = std::async(std::launch::async, [&] { launch(with_handshake(std::chrono::seconds(60))); });
  // The pid is taken from the look that found it: a second look may come after a short-lived
  // process of the launch has gone and find none.
  pid_t agent = 0;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        auto pids = agent_pids();
        if (!pids.empty()) agent = pids.front();
        return agent != 0;
      },
      10s));
  const auto t0 = std::chrono::steady_clock::now();
  run(driver_->stop_acp_process(task_));
  EXPECT_TRUE(testkit::gone_within(agent, 3s)) << "the agent outlived the stop";
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(started.get(), AppError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(driver_->has_process(task_));
}

TEST_F(AcpDriverTest, StallWatchdogWarnsOncePerQuietSpell) {
  make_driver("", [](AcpServices& s) {
    s.watchdog_period = std::chrono::milliseconds(50);
    s.stall_after = std::chrono::milliseconds(300);
  });
  launch(watched());
  auto notes = [&] {
    size_t n = 0;
    for (auto& r : sink_.snapshot())
      if (r.payload.value("kind", "") == "system_note" && r.payload.value("level", "") == "warning" &&
          r.payload.value("text", "") == "quiet for long")
        ++n;
    return n;
  };
  prompt("stall");
  ASSERT_TRUE(testkit::eventually([&] { return notes() == 1; }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(notes(), 1u) << "one notice per quiet spell";
  // A stopped process warns no more.
  run(driver_->stop_acp_process(task_));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(notes(), 1u);
}

// A turn that waits for the user's answer is not stalled: no warning while the prompt is
// open, and the wait does not count once it is answered.
TEST_F(AcpDriverTest, StallWatchdogIgnoresTheWaitForTheUser) {
  make_driver("", [](AcpServices& s) {
    s.watchdog_period = std::chrono::milliseconds(50);
    s.stall_after = std::chrono::milliseconds(400);
  });
  launch(watched());
  auto warnings = [&] {
    size_t n = 0;
    for (auto& r : sink_.snapshot())
      if (r.payload.value("kind", "") == "system_note" && r.payload.value("level", "") == "warning") ++n;
    return n;
  };
  prompt("permlong");
  std::string request;
  ASSERT_TRUE(testkit::eventually([&] {
    for (auto& r : sink_.snapshot())
      if (r.payload.value("kind", "") == "permission_request") request = r.payload["request_id"];
    return !request.empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(warnings(), 0u) << "the agent was waiting for the user";
  EXPECT_TRUE(run(driver_->answer_permission(profile_, task_, std::stoull(request), "allow", std::nullopt)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(warnings(), 0u) << "the wait for the answer is not part of the quiet spell";
  // Quiet after the answer is a stall again.
  ASSERT_TRUE(testkit::eventually([&] { return warnings() == 1; }, std::chrono::seconds(5)));
  EXPECT_FALSE(run(driver_->answer_permission(profile_, task_, std::stoull(request), "allow", std::nullopt)))
      << "a settled prompt is not answered twice";
  run(driver_->stop_acp_process(task_));
}

// A setting change stops the task's agent mid-turn: the turn ends (one idle status, one
// result) instead of staying "running" with no agent; a stop of an idle agent ends nothing.
TEST_F(AcpDriverTest, StopEndsARunningTurnWithoutANote) {
  make_driver();
  launch();
  auto count = [&](const std::string& kind) {
    size_t n = 0;
    for (auto& r : sink_.snapshot())
      if (r.payload.value("kind", "") == kind) ++n;
    return n;
  };
  prompt("stall");
  size_t before = statuses().size(), results = count("result");
  run(driver_->stop_acp_process(task_));
  ASSERT_EQ(statuses().size(), before + 1);
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_EQ(count("result"), results + 1);
  EXPECT_EQ(count("system_note"), 0u);
  EXPECT_FALSE(driver_->turn_in_flight(task_));

  launch();
  before = statuses().size();
  run(driver_->stop_acp_process(task_));
  run(driver_->stop_acp_process(task_));
  EXPECT_EQ(statuses().size(), before);
}

TEST_F(AcpDriverTest, StopAllEndsRunningTurns) {
  make_driver();
  launch();
  prompt("stall");
  size_t before = statuses().size();
  driver_->stop_all_acp_processes();
  EXPECT_FALSE(driver_->has_process(task_));
  ASSERT_EQ(statuses().size(), before + 1);
  EXPECT_EQ(statuses().back(), "idle");
}

}  // namespace
}  // namespace tw::acp
