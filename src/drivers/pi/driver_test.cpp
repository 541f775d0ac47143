// The driver against the fake `pi` of tests/fakes: real child processes, a real store.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dispatch/state.h"
#include "drivers/launch/launch.h"
#include "drivers/pi/pi.h"
#include "store/task_family_config.h"
#include "support/driver_fixture.h"
#include "support/fake_model.h"

namespace tw::pi {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class PiDriverTest : public testkit::DriverFixture {
 protected:
  PiDriverTest() : DriverFixture("tw-test", store::CliKind::kPi) {}

  void TearDown() override {
    if (driver_) driver_->stop_pi_processes_at_exit();
    driver_.reset();
    DriverFixture::TearDown();
  }

  // The services of a driver on the fake `pi`, which logs into log_ and plays `mode`.
  PiServices fake_services(std::string mode = "") {
    auto s = driver_services<PiServices>();
    s.find_program = [] { return fake_program("pi", "pi"); };
    s.base_env = [this, mode] { return environment_with({{"FAKE_PI_MODE", mode}, {"FAKE_PI_LOG", log_.string()}}); };
    return s;
  }
  void make_driver(std::string mode = "", std::chrono::milliseconds handshake = std::chrono::seconds(8)) {
    PiServices s = fake_services(mode);
    s.bridge_path = [this] { return (root_.path() / "bridge.ts").string(); };
    s.base_env = [this, fake = s.base_env] {
      auto env = fake();
      env.set("FAKE_PI_SESSION", (root_.path() / "s.jsonl").string());
      return env;
    };
    s.session_file_started = [this](int64_t, const std::string& path) { session_file_ = path; };
    s.handshake_timeout = handshake;
    s.interrupt_wait = std::chrono::milliseconds(1500);
    driver_ = PiDriver::create(std::move(s));
  }

  PiLaunchInputs inputs() {
    PiLaunchInputs in;
    in.cwd = work_.string();
    return in;
  }
  void launch() { run(driver_->spawn_pi_process(task_, inputs())); }
  void prompt(const std::string& message) {
    run(driver_->send_prompt(task_, nlohmann::json{{"type", "prompt"}, {"message", message}, {"images", nlohmann::json::array()}}));
  }
  std::string launch_error() {
    try {
      launch();
    } catch (const AppError& e) {
      return e.text();
    }
    return "";
  }
  // Lines the fake read, of one type.
  std::vector<nlohmann::json> read_lines(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (auto& l : testkit::read_jsonl(log_))
      if (l.contains("read") && l["read"].value("type", "") == type) out.push_back(l["read"]);
    return out;
  }
  std::vector<nlohmann::json> events(const std::string& kind) { return task_events(kind); }
  // The fixture's task on an enabled provider "Fake" (model "m1") reached as `mode` says.
  void edit_provider(const std::string& id, store::ProviderProxyMode mode) {
    auto c = store_.lock();
    store::ModelProviderEdit edit;
    edit.id = id;
    edit.name = "Fake";
    edit.api_key = "sk-test";
    edit.openai_base_url = "http://127.0.0.1:9/v1";
    edit.models = {"m1"};
    edit.proxy_mode = mode;
    store::update_model_provider(*c, edit);
  }
  std::string add_provider(store::ProviderProxyMode mode) {
    std::string id;
    {
      auto c = store_.lock();
      id = store::create_model_provider(*c, "Fake").id;
      store::set_model_provider_enabled(*c, id, true);
      store::set_pi_config(*c, task_, id, std::string("m1"), std::nullopt);
    }
    edit_provider(id, mode);
    return id;
  }
  // The command line of the fake's latest start.
  std::vector<std::string> last_argv() {
    std::vector<std::string> argv;
    for (auto& l : testkit::read_jsonl(log_))
      if (l.contains("start")) argv = l["start"].get<std::vector<std::string>>();
    return argv;
  }
  std::string status() { return std::string(store::to_wire(task().status)); }

  fs::path log_ = root_.path() / "pi.log";
  std::shared_ptr<PiDriver> driver_;
  std::string session_file_;
};

TEST_F(PiDriverTest, LaunchArgvEnvAndPlainTurn) {
  make_driver();
  launch();
  EXPECT_EQ(session_file_, (root_.path() / "s.jsonl").string());
  auto starts = testkit::read_jsonl(log_);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0]["start"], nlohmann::json({"--mode", "rpc", "-e", (root_.path() / "bridge.ts").string()}));
  EXPECT_EQ(starts[0]["env"]["PI_OFFLINE"], "1");
  EXPECT_EQ(starts[0]["env"]["TARNWHEL_PI_PERMISSION_MODE"], "default");
  ASSERT_EQ(read_lines("get_state").size(), 1u);
  EXPECT_EQ(read_lines("get_state")[0]["id"], "tw-1");

  prompt("hello");
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  EXPECT_EQ(events("assistant_text").at(0)["text"], "Hi");
  EXPECT_EQ(events("result").at(0)["is_error"], false);
  EXPECT_EQ(status(), "success");
  EXPECT_FALSE(driver_->turn_in_flight(task_));

  // Same settings: the process is reused for the second turn.
  auto pid = driver_->process_pid(task_);
  launch();
  EXPECT_EQ(driver_->process_pid(task_), pid);
  prompt("hello");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 2));
  EXPECT_EQ(read_lines("prompt").size(), 2u);
}

// A Pi turn's process inherits the global proxy as every family's does, unless its provider
// row asks for its own or none.
TEST_F(PiDriverTest, ASendCarriesTheGlobalProxyUnlessItsProviderSaysOtherwise) {
  make_driver();
  app_->manage(driver_);
  app_->manage(std::make_shared<send::GlobalProxySource>(send::GlobalProxySource{
      [] { return std::optional<send::ProxyEnv>(send::ProxyEnv{"http://127.0.0.1:3999", std::string("corp.test")}); }}));
  auto st = std::make_shared<state::AppState>();
  st->db = std::make_shared<store::StoreHandle>(store_);
  std::string provider = add_provider(store::ProviderProxyMode::kSystem);
  auto env_of_last_start = [&] {
    nlohmann::json env;
    for (auto& l : testkit::read_jsonl(log_))
      if (l.contains("start")) env = l["env"];
    return env;
  };
  PiAgent agent;
  const std::vector<session::MessagePart> parts{session::seg::Text{"hello"}};
  run(agent.send_turn(*app_, *st, driver::TaskRef{task_, store::CliKind::kPi}, parts, {}, std::nullopt));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  auto env = env_of_last_start();
  EXPECT_EQ(env.value("HTTPS_PROXY", ""), "http://127.0.0.1:3999");
  EXPECT_EQ(env.value("NO_PROXY", ""), "localhost,127.0.0.1,::1,corp.test");

  // A direct provider: no proxy, even with a global one (a new process: the launch changed).
  edit_provider(provider, store::ProviderProxyMode::kDirect);
  run(agent.send_turn(*app_, *st, driver::TaskRef{task_, store::CliKind::kPi}, parts, {}, std::nullopt));
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 2));
  env = env_of_last_start();
  EXPECT_FALSE(env.contains("HTTPS_PROXY") && env["HTTPS_PROXY"] == "http://127.0.0.1:3999") << env.dump();
}

// Starting a task afresh ends its live process, which holds the old conversation, and forgets
// the session file, so the next send launches Pi without it.
TEST_F(PiDriverTest, StartingAfreshEndsTheProcessAndTheNextSendResumesNothing) {
  make_driver();
  app_->manage(driver_);
  auto st = std::make_shared<state::AppState>();
  st->db = std::make_shared<store::StoreHandle>(store_);
  add_provider(store::ProviderProxyMode::kDirect);
  fs::path old = root_.path() / "old.jsonl";
  testkit::write_file(old, "{\"type\":\"session\",\"id\":\"old\"}\n");
  {
    auto c = store_.lock();
    pi_session_path_set(*c, task_, old.string());
  }
  auto session_arg = [&] {
    auto argv = last_argv();
    auto it = std::find(argv.begin(), argv.end(), "--session");
    return it == argv.end() || it + 1 == argv.end() ? std::string("(absent)") : *(it + 1);
  };
  PiAgent agent;
  const driver::TaskRef ref{task_, store::CliKind::kPi};
  const std::vector<session::MessagePart> parts{session::seg::Text{"hello"}};
  run(agent.send_turn(*app_, *st, ref, parts, {}, std::nullopt));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  EXPECT_EQ(session_arg(), old.string());
  auto pid = *driver_->process_pid(task_);

  run(agent.start_afresh(*app_, *st, ref));
  EXPECT_FALSE(driver_->has_process(task_));
  EXPECT_TRUE(testkit::gone_within(pid));
  {
    auto c = store_.lock();
    EXPECT_FALSE(pi_session_path_get(*c, task_));
  }
  run(agent.send_turn(*app_, *st, ref, parts, {}, std::nullopt));
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 2));
  EXPECT_EQ(session_arg(), "(absent)");
  EXPECT_NE(driver_->process_pid(task_), pid);
  EXPECT_EQ(read_lines("prompt").size(), 2u);
}

TEST_F(PiDriverTest, FingerprintDecidesReuseOrReplace) {
  make_driver();
  launch();
  auto first = *driver_->process_pid(task_);
  struct Case {
    const char* name;
    std::function<void(PiLaunchInputs&)> change;
    bool replaced;
  };
  std::vector<Case> cases = {
      {"unchanged", [](PiLaunchInputs&) {}, false},
      {"permission mode", [](PiLaunchInputs& in) { in.permission_mode = store::PermissionMode::kPlan; }, true},
      {"environment", [](PiLaunchInputs& in) { in.env.push_back({"A", "1"}); }, true},
      {"thinking", [](PiLaunchInputs& in) { in.thinking = store::PiThinkingLevel::kHigh; }, true},
      {"proxy", [](PiLaunchInputs& in) { in.proxy_url = "http://127.0.0.1:9"; }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = inputs();
    c.change(in);
    run(driver_->spawn_pi_process(task_, in));
    auto now = *driver_->process_pid(task_);
    EXPECT_EQ(now != first, c.replaced);
    if (now != first) {
      EXPECT_TRUE(testkit::gone_within(first));
      // Back to the plain settings for the next case.
      launch();
    }
    first = *driver_->process_pid(task_);
  }
  // A new generation retires every process launched before it.
  driver_->bump_generation();
  launch();
  EXPECT_NE(*driver_->process_pid(task_), first);

  // An edited provider (its key, its address) reaches the next send: the bridge registered
  // the old one at launch.
  store::ModelProvider row;
  row.id = "p1";
  row.name = "P1";
  row.enabled = true;
  row.api_key = "k1";
  row.models = {"m1"};
  row.openai_base_url = "http://127.0.0.1:9/v1";
  auto with = [&](const store::ModelProvider& r) {
    auto in = inputs();
    in.provider = pi_provider_launch_config(r, "m1");
    in.model = "m1";
    run(driver_->spawn_pi_process(task_, in));
    return *driver_->process_pid(task_);
  };
  first = with(row);
  EXPECT_EQ(with(row), first) << "unchanged";
  for (auto edit : std::vector<std::function<void(store::ModelProvider&)>>{
           [](store::ModelProvider& r) { r.api_key = "k2"; },
           [](store::ModelProvider& r) { r.openai_base_url = "http://127.0.0.1:10/v1"; },
           [](store::ModelProvider& r) { r.name = "Renamed"; }}) {
    edit(row);
    auto now = with(row);
    EXPECT_NE(now, first);
    EXPECT_TRUE(testkit::gone_within(first));
    first = now;
  }
  auto last = testkit::read_jsonl(log_).back();
  for (auto& l : testkit::read_jsonl(log_))
    if (l.contains("start")) last = l;
  EXPECT_EQ(last["env"]["TARNWHEL_PI_PROVIDER_API_KEY"], "k2");
}

TEST_F(PiDriverTest, PermissionAllowedThenDenied) {
  make_driver();
  launch();
  struct Case {
    bool allow;
    bool is_error;
  };
  size_t n = 0;
  for (auto c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.allow);
    ++n;
    prompt("shell");
    ASSERT_TRUE(sink_.wait_kind(task_, "permission_request", n));
    auto req = events("permission_request").back();
    EXPECT_EQ(req["tool_name"], "bash");
    EXPECT_EQ(req["input"]["command"], "echo hi");
    run(driver_->pi_extension_ui_respond(task_, req["request_id"], UiKind::kPermission,
                                         nlohmann::json{{"type", "extension_ui_response"},
                                                        {"id", req["request_id"]},
                                                        {"confirmed", c.allow}}));
    ASSERT_TRUE(sink_.wait_kind(task_, "result", n));
    EXPECT_EQ(events("tool_result").back()["is_error"], c.is_error);
    // An answer to a prompt that is no longer open is refused, not written.
    try {
      run(driver_->pi_extension_ui_respond(task_, req["request_id"], UiKind::kPermission, nlohmann::json::object()));
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_EQ(e.text(), "Pi UI request 已过期或类型不匹配: ui-1");
    }
  }
  auto answers = read_lines("extension_ui_response");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["confirmed"], true);
  EXPECT_EQ(answers[1]["confirmed"], false);
}

TEST_F(PiDriverTest, QuestionAnswered) {
  make_driver();
  launch();
  prompt("ask");
  ASSERT_TRUE(sink_.wait_kind(task_, "ask_user_question"));
  auto q = events("ask_user_question").at(0);
  EXPECT_EQ(q["questions"][0]["id"], "q1");
  // An answer of the wrong kind is refused and closes nothing it does not own.
  try {
    run(driver_->pi_extension_ui_respond(task_, "ui-3", UiKind::kPermission, nlohmann::json::object()));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "Pi UI request 已过期或类型不匹配: ui-3");
  }
  std::string value = R"({"answers":[["red"]]})";
  run(driver_->pi_extension_ui_respond(task_, "ui-2", UiKind::kQuestion,
                                       nlohmann::json{{"type", "extension_ui_response"}, {"id", "ui-2"}, {"value", value}}));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  bool saw = false;
  for (auto& t : events("assistant_text")) saw = saw || t["text"].get<std::string>().find("red") != std::string::npos;
  EXPECT_TRUE(saw);
}

TEST_F(PiDriverTest, UnansweredPromptsGetTheSafeAnswer) {
  // A short watch: the permission is refused and the question cancelled on their own.
  {
    PiServices t = fake_services();
    t.ui_timeout = std::chrono::milliseconds(200);
    driver_ = PiDriver::create(std::move(t));
  }
  launch();
  prompt("shell");
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  EXPECT_EQ(events("interaction_resolved").at(0)["behavior"], "deny");
  prompt("ask");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 2));
  EXPECT_EQ(events("interaction_resolved").at(1)["behavior"], "cancel");
  auto answers = read_lines("extension_ui_response");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["confirmed"], false);
  EXPECT_EQ(answers[1]["cancelled"], true);
}

// A clock the test steps by hand: each wait ends once the clock has moved past its end.
class ManualClock {
 public:
  using Ch = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> waiter() {
    return [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      auto ch = std::make_shared<Ch>(co_await asio::this_coro::executor, 1);
      {
        std::lock_guard l(mu_);
        waits_.push_back({now_ + d, ch});
      }
      co_await ch->async_receive(asio::use_awaitable);
    };
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    now_ += d;
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (it->first <= now_) {
        it->second->try_send(boost::system::error_code());
        it = waits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  size_t waiting() {
    std::lock_guard l(mu_);
    return waits_.size();
  }

 private:
  std::mutex mu_;
  std::chrono::milliseconds now_{0};
  std::vector<std::pair<std::chrono::milliseconds, std::shared_ptr<Ch>>> waits_;
};

TEST_F(PiDriverTest, PromptTimeOutsOnAnInjectedClock) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* message;  // what the fake asks: "shell" a permission, "ask" a question
    std::optional<std::chrono::seconds> answer_at;  // when the user answers, if at all
    std::chrono::seconds run_to;                    // how far the clock goes in all
    nlohmann::json written;                         // the one answer Pi reads
    const char* resolved;                           // the window's closing event, if any
  };
  const nlohmann::json allow = {{"confirmed", true}, {"id", "ui-1"}, {"type", "extension_ui_response"}};
  const nlohmann::json deny = {{"confirmed", false}, {"id", "ui-1"}, {"type", "extension_ui_response"}};
  const nlohmann::json answer = {{"id", "ui-2"}, {"type", "extension_ui_response"}, {"value", "{}"}};
  const nlohmann::json cancel = {{"cancelled", true}, {"id", "ui-2"}, {"type", "extension_ui_response"}};
  std::vector<Case> cases = {
      {"permission unanswered", "shell", std::nullopt, 300s, deny, "deny"},
      {"permission answered just in time", "shell", 299s, 600s, allow, nullptr},
      {"permission answered too late", "shell", 301s, 600s, deny, "deny"},
      {"question unanswered", "ask", std::nullopt, 300s, cancel, "cancel"},
      {"question answered", "ask", 10s, 600s, answer, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    fs::remove(log_);
    sink_.clear();
    {
      PiServices t = fake_services();
      t.ui_wait = clock.waiter();
      if (driver_) driver_->stop_pi_processes_at_exit();
      driver_ = PiDriver::create(std::move(t));
    }
    launch();
    prompt(c.message);
    ASSERT_TRUE(testkit::eventually([&] { return clock.waiting() == 1; }));
    const bool permission = std::string(c.message) == "shell";
    std::chrono::seconds at{0};
    if (c.answer_at) {
      clock.advance(*c.answer_at);
      at = *c.answer_at;
      // Past the limit, the safe answer is under way before the user's comes in.
      if (*c.answer_at >= 300s) {
        ASSERT_TRUE(sink_.wait_kind(task_, "interaction_resolved"));
      }
      nlohmann::json reply = permission ? allow : answer;
      try {
        run(driver_->pi_extension_ui_respond(task_, reply["id"], permission ? UiKind::kPermission : UiKind::kQuestion,
                                             reply));
        EXPECT_EQ(c.written, reply);
      } catch (const AppError& e) {
        // The time-out answered first; the user's late answer is not written.
        EXPECT_EQ(e.text(), "Pi UI request 已过期或类型不匹配: " + reply["id"].get<std::string>());
      }
    }
    clock.advance(c.run_to - at);
    ASSERT_TRUE(sink_.wait_kind(task_, "result"));
    auto answers = read_lines("extension_ui_response");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], c.written);
    auto resolved = events("interaction_resolved");
    if (c.resolved) {
      ASSERT_EQ(resolved.size(), 1u);
      EXPECT_EQ(resolved[0]["behavior"], c.resolved);
    } else {
      EXPECT_TRUE(resolved.empty());
    }
  }
}

// The model and level reach Pi on its command line and never as "set_model" or
// "set_thinking_level", which Pi would write into the user's own settings.json; a change
// of either ends an idle process, and a busy one once its turn is over.
TEST_F(PiDriverTest, ModelAndLevelGoOnTheCommandLineAndAChangeNeedsANewProcess) {
  make_driver();
  app_->manage(driver_);
  auto st = std::make_shared<state::AppState>();
  st->db = std::make_shared<store::StoreHandle>(store_);
  PiAgent agent;
  driver::TaskRef ref{task_, store::CliKind::kPi};
  store::Task before;
  {
    auto c = store_.lock();
    before = store::get_task(*c, task_);
  }
  before.pi_provider = "p1";
  before.pi_model = "m1";
  before.pi_thinking = store::PiThinkingLevel::kLow;
  auto change = [&](const store::Task& from, const std::function<void(store::Task&)>& edit) {
    store::Task to = from;
    edit(to);
    run(agent.apply_settings_change(*app_, *st, ref, from, to));
    return to;
  };
  auto in = inputs();
  PiProviderLaunch provider;
  provider.id = "p1";
  provider.api_key = "k";
  in.provider = provider;
  in.model = "m1";
  in.thinking = store::PiThinkingLevel::kHigh;
  run(driver_->spawn_pi_process(task_, in));
  auto starts = testkit::read_jsonl(log_);
  ASSERT_FALSE(starts.empty());
  auto argv = starts[0]["start"].get<std::vector<std::string>>();
  auto at = [&](const std::string& flag) {
    auto it = std::find(argv.begin(), argv.end(), flag);
    return it == argv.end() || it + 1 == argv.end() ? std::string("(absent)") : *(it + 1);
  };
  EXPECT_EQ(at("--provider"), "p1");
  EXPECT_EQ(at("--model"), "m1");
  EXPECT_EQ(at("--thinking"), "high");
  auto pid = *driver_->process_pid(task_);

  // Idle: a new level or model ends the process.
  store::Task higher = change(before, [](store::Task& t) { t.pi_thinking = store::PiThinkingLevel::kHigh; });
  EXPECT_FALSE(driver_->has_process(task_));
  EXPECT_TRUE(testkit::gone_within(pid));
  run(driver_->spawn_pi_process(task_, in));
  pid = *driver_->process_pid(task_);
  change(higher, [](store::Task& t) { t.pi_model = "m2"; });
  EXPECT_FALSE(driver_->has_process(task_));
  EXPECT_TRUE(testkit::gone_within(pid));

  // Busy: the process goes when its turn is over.
  launch();
  pid = *driver_->process_pid(task_);
  prompt("long");
  ASSERT_TRUE(sink_.wait_kind(task_, "assistant_text"));
  change(higher, [](store::Task& t) { t.pi_thinking = store::PiThinkingLevel::kOff; });
  EXPECT_TRUE(driver_->has_process(task_));
  run(driver_->interrupt(task_));
  EXPECT_TRUE(testkit::eventually([&] { return !driver_->has_process(task_); }));
  EXPECT_TRUE(testkit::gone_within(pid));

  EXPECT_TRUE(read_lines("set_model").empty());
  EXPECT_TRUE(read_lines("set_thinking_level").empty());
}

TEST_F(PiDriverTest, HandshakeFailures) {
  struct Case {
    const char* mode;
    std::string want;
    std::chrono::milliseconds handshake = std::chrono::seconds(6);
  };
  std::vector<Case> cases = {
      // An exit before the handshake is reported at once, long before the time limit, with
      // the reason the process gave on standard error.
      {"exit", "TarnWhel Managed Bridge 未就绪，已阻止 Pi 执行: Pi RPC 在 Bridge 握手前退出\nfake pi: refusing to start",
       std::chrono::seconds(20)},
      {"silent", "TarnWhel Managed Bridge 未就绪，已阻止 Pi 执行: Pi Bridge 8 秒内未完成握手", std::chrono::milliseconds(1500)},
      {"badhandshake",
       "TarnWhel Managed Bridge 未就绪，已阻止 Pi 执行: Bridge protocol version 不兼容: expected 1, got 2"},
      {"norpc", "Pi RPC 握手后状态查询失败，已回收进程: Pi RPC request timed out"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(log_);
    {
      // The reply wait of the state query is shortened too.
      driver_.reset();
      PiServices s = fake_services(c.mode);
      s.handshake_timeout = c.handshake;
      s.reply_timeout = std::chrono::milliseconds(1000);
      driver_ = PiDriver::create(std::move(s));
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(launch_error(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_FALSE(driver_->has_process(task_));
    auto starts = testkit::read_jsonl(log_);
    ASSERT_FALSE(starts.empty());
    EXPECT_TRUE(testkit::gone_within(starts[0]["pid"].get<pid_t>()));
  }
}

TEST_F(PiDriverTest, CrashMidTurnEndsInError) {
  make_driver();
  launch();
  auto pid = *driver_->process_pid(task_);
  prompt("crash");
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  EXPECT_EQ(events("result").at(0)["is_error"], true);
  auto notes = events("system_note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["text"], "Pi RPC 进程意外退出");
  EXPECT_EQ(status(), "error");
  EXPECT_TRUE(testkit::eventually([&] { return !driver_->has_process(task_); }));
  EXPECT_TRUE(testkit::gone_within(pid));
  // The next send starts a new process.
  launch();
  EXPECT_NE(*driver_->process_pid(task_), pid);
}

// Recorded runs of pi 0.73.1: a model call that fails ends its run with "agent_end" after
// every attempt, and only the lines after that say whether Pi tries again.
TEST_F(PiDriverTest, AFailedModelCallEndsTheTurnOnceAsTheProvidersError) {
  const fs::path data = fs::path(TW_SOURCE_DIR) / "src/drivers/pi/testdata";
  struct Case {
    const char* capture;
    std::string error;
    size_t retry_notes;
  } cases[] = {
      // Not retried: the run's end is the turn's end.
      {"pi_0.73.1_model_401.jsonl", "401 Incorrect API key provided", 0},
      // Retried three times, then given up.
      {"pi_0.73.1_model_500.jsonl", "500 The server had an error while processing your request", 3},
  };
  make_driver();
  launch();
  size_t results = 0, notes = 0, retries = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.capture);
    prompt("replay " + (data / c.capture).string());
    ASSERT_TRUE(sink_.wait_kind(task_, "result", ++results));
    EXPECT_EQ(events("result").back()["is_error"], true);
    EXPECT_EQ(status(), "error");
    // Each retry counts in the chat's one retry note, with the provider's status and reason.
    auto all_retries = events("api_retry");
    ASSERT_EQ(all_retries.size() - retries, c.retry_notes);
    for (size_t i = 0; i < c.retry_notes; ++i) {
      const auto& r = all_retries[retries + i];
      EXPECT_EQ(r["attempt"], i + 1) << r.dump();
      EXPECT_EQ(r["max_retries"], 3) << r.dump();
      EXPECT_EQ(r["error_status"], 500) << r.dump();
      EXPECT_EQ(r["error"], c.error) << r.dump();
    }
    retries = all_retries.size();
    // The final failure is the one error row.
    auto all = events("system_note");
    ASSERT_EQ(all.size() - notes, 1u);
    EXPECT_EQ(all.back()["text"], c.error);
    EXPECT_EQ(all.back()["level"], "error");
    notes = all.size();
  }
  EXPECT_EQ(events("api_retry")[0]["retry_delay_ms"], 2000);
  // Nothing is left to end a later turn early, and no second result comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(events("result").size(), results);
  prompt("hello");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", ++results));
  EXPECT_EQ(events("result").back()["is_error"], false);
  EXPECT_EQ(status(), "success");
}

// A Pi that stops reading cannot hold an answer: past the write deadline the turn fails
// and the process goes.
TEST_F(PiDriverTest, AnAnswerThatCannotBeWrittenFailsWithinTheDeadline) {
  make_driver();
  launch();
  auto pid = *driver_->process_pid(task_);
  prompt("deaf");
  ASSERT_TRUE(sink_.wait_kind(task_, "permission_request"));
  // Far more than a pipe holds.
  std::string big(4 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  try {
    run(driver_->pi_extension_ui_respond(task_, "ui-9", UiKind::kPermission,
                                         nlohmann::json{{"type", "extension_ui_response"}, {"id", "ui-9"},
                                                        {"confirmed", false}, {"note", big}}));
    ADD_FAILURE() << "the answer was written";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "Pi UI 回复写入失败: 写入超时");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  EXPECT_EQ(events("result").back()["is_error"], true);
  EXPECT_EQ(status(), "error");
  EXPECT_TRUE(testkit::gone_within(pid));
}

TEST_F(PiDriverTest, HugeLineKillsTheChildAndFailsTheTurn) {
  make_driver();
  launch();
  auto pid = *driver_->process_pid(task_);
  prompt("huge");
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  EXPECT_EQ(events("system_note").at(0)["text"], "Pi RPC 单行超过 16777216 字节");
  EXPECT_EQ(status(), "error");
  // The fake keeps running after the line; nobody reads it any more, so it must be ended.
  EXPECT_TRUE(testkit::gone_within(pid));
}

TEST_F(PiDriverTest, NoiseIsSkippedAndUnsupportedUiCancelled) {
  make_driver();
  launch();
  prompt("binary");
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  EXPECT_EQ(events("result").at(0)["is_error"], false);
  EXPECT_EQ(events("assistant_text").at(0)["text"], "after noise");
  prompt("select");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 2));
  EXPECT_EQ(events("system_note").at(0)["text"], "Pi Extension 请求了 TarnWhel 尚未支持的 UI 方法: select");
  auto answers = read_lines("extension_ui_response");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], "s1");
  EXPECT_EQ(answers[0]["cancelled"], true);
}

TEST_F(PiDriverTest, SecondPromptRefusedInterruptAborts) {
  make_driver();
  launch();
  prompt("long");
  ASSERT_TRUE(sink_.wait_kind(task_, "assistant_text"));
  try {
    prompt("hello");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "Pi 当前仍有一轮在运行");
  }
  auto pid = *driver_->process_pid(task_);
  run(driver_->interrupt(task_));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  EXPECT_EQ(events("result").at(0)["is_error"], true);
  EXPECT_EQ(read_lines("abort").size(), 1u);
  EXPECT_FALSE(read_lines("abort")[0].contains("id"));
  // The process settled within the wait: it lives on for the next turn.
  EXPECT_EQ(driver_->process_pid(task_), pid);
}

TEST_F(PiDriverTest, StopDuringTurnKillsWithoutErrorNote) {
  make_driver();
  launch();
  prompt("long");
  ASSERT_TRUE(sink_.wait_kind(task_, "assistant_text"));
  auto pid = *driver_->process_pid(task_);
  run(driver_->stop_pi_process(task_));
  EXPECT_TRUE(testkit::gone_within(pid));
  EXPECT_FALSE(driver_->has_process(task_));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(events("system_note").empty());
}

TEST_F(PiDriverTest, LaunchesOfOneTaskAreSerialised) {
  make_driver();
  auto a = asio::co_spawn(io_, driver_->spawn_pi_process(task_, inputs()), asio::use_future);
  auto b = asio::co_spawn(io_, driver_->spawn_pi_process(task_, inputs()), asio::use_future);
  a.get();
  b.get();
  size_t starts = 0;
  for (auto& l : testkit::read_jsonl(log_)) starts += l.contains("start");
  EXPECT_EQ(starts, 1u);
}


// ---------------------------------------------------------------------------------------
// The real pinned `pi` (tests/peers) on a loopback fake Chat Completions provider.

const fs::path kPeers = testkit::peers_dir();

class RealPiTest : public PiDriverTest {
 protected:
  void SetUp() override {
    cli_ = kPeers / "node_modules" / ".bin" / "pi";
    if (!fs::exists(cli_)) GTEST_SKIP() << "tests/peers/node_modules is missing (run scripts/setup): " << cli_;
    PiDriverTest::SetUp();
    home_ = root_.path() / "home";
    fs::create_directories(home_);
    // Like every real provider, the fake answers 401 unless the key arrives.
    server_.emplace(root_.path() / "api.log", "fake_chat_completions.py",
                    std::map<std::string, std::string>{{"FAKE_API_KEY", "sk-test"}});
    port_ = server_->port();

    auto s = driver_services<PiServices>();
    s.find_program = [this] { return cli_.string(); };
    s.bridge_path = [this] { return deploy_pi_managed_bridge(root_.path() / "data").string(); };
    s.base_env = [this] {
      auto env = platform::Environment::current();
      env.set("HOME", home_.string());
      env.set("PI_CODING_AGENT_DIR", (home_ / ".pi" / "agent").string());
      std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
      for (const char* k : kProxyVars) env.set(k, proxy);
      env.set("NO_PROXY", "127.0.0.1,localhost");
      return env;
    };
    s.merge_models_json = [this](const PiProviderLaunch& l) { pi_models_json(l, home_ / ".pi" / "agent" / "models.json"); };
    s.session_file_started = [this](int64_t, const std::string& path) { session_file_ = path; };
    s.handshake_timeout = std::chrono::seconds(30);
    s.reply_timeout = std::chrono::seconds(30);
    driver_ = PiDriver::create(std::move(s));
  }
  void TearDown() override {
    PiDriverTest::TearDown();
    server_.reset();
  }
  PiLaunchInputs real_inputs() {
    store::ModelProvider p;
    p.id = "fake";
    p.name = "Fake";
    p.enabled = true;
    p.api_key = "sk-test";
    p.models = {"m1"};
    p.openai_base_url = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
    auto in = inputs();
    in.provider = pi_provider_launch_config(p, "m1");
    in.model = "m1";
    return in;
  }
  std::string dump() {
    std::string out;
    for (auto& r : sink_.snapshot()) out += r.name + " " + r.payload.dump() + "\n";
    return out + testkit::read_file(root_.path() / "api.log");
  }
  std::string all_text() {
    std::string out;
    for (auto& e : events("assistant_text")) out += e["text"].get<std::string>();
    return out;
  }

  static constexpr const char* kProxyVars[] = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"};
  fs::path cli_, home_;
  std::optional<testkit::FakeModel> server_;
  int port_ = 0;
};

TEST_F(RealPiTest, HandshakeTurnsConfirmBothWaysQuestionAbort) {
  run(driver_->spawn_pi_process(task_, real_inputs()));
  EXPECT_FALSE(session_file_.empty());
  auto pid = *driver_->process_pid(task_);

  prompt("say hello");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 1, std::chrono::seconds(60))) << dump();
  EXPECT_EQ(events("result").back()["is_error"], false);
  EXPECT_NE(all_text().find("Hello from fake"), std::string::npos) << all_text();

  // A shell tool: allowed, then denied.
  size_t results = 1;
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    size_t asked = events("permission_request").size();
    prompt("RUN_TOOL please");
    ASSERT_TRUE(sink_.wait_kind(task_, "permission_request", asked + 1, std::chrono::seconds(60)));
    auto req = events("permission_request").back();
    EXPECT_EQ(req["tool_name"], "bash");
    run(driver_->pi_extension_ui_respond(task_, req["request_id"], UiKind::kPermission,
                                         nlohmann::json{{"type", "extension_ui_response"},
                                                        {"id", req["request_id"]},
                                                        {"confirmed", allow}}));
    ASSERT_TRUE(sink_.wait_kind(task_, "result", ++results, std::chrono::seconds(60)));
    auto tr = events("tool_result").back();
    EXPECT_EQ(tr["is_error"], !allow) << tr.dump();
    if (allow) {
      EXPECT_NE(tr["content"].get<std::string>().find("tw-tool-ok"), std::string::npos) << tr.dump();
    }
  }

  // A question through the bridge's tool.
  prompt("ASK_USER now");
  ASSERT_TRUE(sink_.wait_kind(task_, "ask_user_question", 1, std::chrono::seconds(60)));
  auto q = events("ask_user_question").back();
  EXPECT_EQ(q["questions"][0]["question"], "Which color?");
  run(driver_->pi_extension_ui_respond(task_, q["request_id"], UiKind::kQuestion,
                                       nlohmann::json{{"type", "extension_ui_response"},
                                                      {"id", q["request_id"]},
                                                      {"value", R"({"answers":{"Which color?":"Red"}})"}}));
  ASSERT_TRUE(sink_.wait_kind(task_, "result", ++results, std::chrono::seconds(60)));

  // Abort of a turn whose model never finishes; the process lives on for the next turn.
  prompt("HANG_TURN");
  ASSERT_TRUE(testkit::eventually([&] { return all_text().find("thinking about it") != std::string::npos; },
                                  std::chrono::seconds(60)));
  run(driver_->interrupt(task_));
  ASSERT_TRUE(sink_.wait_kind(task_, "result", ++results, std::chrono::seconds(30)));
  prompt("say hello again");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", ++results, std::chrono::seconds(60)));
  EXPECT_EQ(events("result").back()["is_error"], false);
  EXPECT_EQ(driver_->process_pid(task_), pid);

  // The provider went in through the bridge and models.json; the key only in the
  // environment, named the way Pi looks it up (the bare variable name), and it arrived.
  auto models = testkit::read_file(home_ / ".pi" / "agent" / "models.json");
  EXPECT_NE(models.find("\"TARNWHEL_PI_PROVIDER_API_KEY\""), std::string::npos) << models;
  EXPECT_EQ(models.find("sk-test"), std::string::npos);
  for (auto& r : testkit::read_jsonl(root_.path() / "api.log")) EXPECT_EQ(r["auth"], "Bearer sk-test");
}

// Questions through the real bridge's tool, answered, sent back to discuss and cancelled (the
// answer a time-out writes): the history of the live process and of its session file once it
// is gone hold each as the row the window heads with the note the live chat showed.
TEST_F(RealPiTest, QuestionsReadBackAsTheyWereSettled) {
  run(driver_->spawn_pi_process(task_, real_inputs()));
  struct Case {
    const char* name;
    nlohmann::json answer;  // the extension_ui_response's own fields
    const char* row;
  };
  const std::vector<Case> cases = {
      {"answered",
       {{"value", R"({"answers":{"Which color?":"Red"}})"}},
       "AskUserQuestion\nWhich color? → Red"},
      {"discuss",
       {{"value", pi_discuss_answer("x", nlohmann::json::object())["value"]}},
       "AskUserQuestion\nWhich color? → 讨论"},
      {"cancelled", {{"cancelled", true}}, "AskUserQuestion\nWhich color? → (未答)"},
  };
  std::vector<std::string> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    prompt("ASK_USER " + std::to_string(i));
    ASSERT_TRUE(sink_.wait_kind(task_, "ask_user_question", i + 1, std::chrono::seconds(60)))
        << dump();
    auto id = events("ask_user_question").back()["request_id"];
    auto line = cases[i].answer;
    line["type"] = "extension_ui_response";
    line["id"] = id;
    run(driver_->pi_extension_ui_respond(task_, id, UiKind::kQuestion, line));
    ASSERT_TRUE(sink_.wait_kind(task_, "result", i + 1, std::chrono::seconds(60))) << dump();
    want.push_back(nlohmann::json{{"role", "tool_ask"}, {"text", cases[i].row}}.dump());
  }
  auto rows = [](const std::vector<session::HistoryEntry>& h) {
    std::vector<std::string> out;
    for (auto& e : h)
      if (std::holds_alternative<session::hist::ToolAsk>(e))
        out.push_back(session::serialize_history_entry(e));
    return out;
  };
  auto data = run(driver_->pi_rpc_request(task_, nlohmann::json{{"type", "get_messages"}}, false));
  auto live = pi_messages_to_history(data["messages"].get<std::vector<nlohmann::json>>());
  EXPECT_EQ(rows(live), want) << data.dump();
  auto pid = *driver_->process_pid(task_);
  run(driver_->stop_pi_process(task_));
  EXPECT_TRUE(testkit::gone_within(pid));
  EXPECT_EQ(load_pi_session_history(session_file_), live);
}

TEST_F(RealPiTest, AProviderThatRefusesTheKeyOrFailsEndsTheTurnAsItsError) {
  // 500: Pi retries three times (2, 4 and 8 s apart), then the turn ends once.
  run(driver_->spawn_pi_process(task_, real_inputs()));
  prompt("FAIL_500 please");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 1, std::chrono::seconds(60))) << dump();
  EXPECT_EQ(events("result").back()["is_error"], true);
  auto notes = events("system_note");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back()["text"], "500 The server had an error while processing your request") << dump();
  EXPECT_EQ(notes.back()["level"], "error");

  // 401 with a key the provider does not know: not retried, one error.
  auto in = real_inputs();
  in.provider->api_key = "sk-wrong";
  in.env.push_back({"TW_FORCE_RELAUNCH", "1"});
  run(driver_->spawn_pi_process(task_, in));
  prompt("say hello");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 2, std::chrono::seconds(60))) << dump();
  EXPECT_EQ(events("result").back()["is_error"], true);
  notes = events("system_note");
  EXPECT_EQ(notes.back()["text"], "401 Incorrect API key provided") << dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(events("result").size(), 2u);
}

// The user's own Pi keeps starting on their own choice: TarnWheel's launches, with a model
// and a level, and a change of level leave their settings.json byte for byte.
TEST_F(RealPiTest, TheUsersPiSettingsStayAsTheyWere) {
  const fs::path settings = home_ / ".pi" / "agent" / "settings.json";
  fs::create_directories(settings.parent_path());
  const std::string mine = "{ \"defaultProvider\": \"mine\",\n  \"defaultModel\": \"x\", \"defaultThinkingLevel\": \"low\" }\n";
  testkit::write_file(settings, mine);
  auto in = real_inputs();
  in.thinking = store::PiThinkingLevel::kHigh;
  run(driver_->spawn_pi_process(task_, in));
  prompt("say hello");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 1, std::chrono::seconds(60))) << dump();
  EXPECT_EQ(events("result").back()["is_error"], false) << dump();
  in.thinking = store::PiThinkingLevel::kMinimal;
  run(driver_->spawn_pi_process(task_, in));
  prompt("say hello again");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 2, std::chrono::seconds(60))) << dump();
  EXPECT_EQ(events("result").back()["is_error"], false) << dump();
  auto pid = *driver_->process_pid(task_);
  run(driver_->stop_pi_process(task_));
  EXPECT_TRUE(testkit::gone_within(pid));
  EXPECT_EQ(testkit::read_file(settings), mine);
  for (auto& r : testkit::read_jsonl(root_.path() / "api.log")) EXPECT_EQ(r["body"]["model"], "m1");
}

TEST_F(RealPiTest, ExitsWhenStdinCloses) {
  run(driver_->spawn_pi_process(task_, real_inputs()));
  auto pid = *driver_->process_pid(task_);
  run(driver_->stop_pi_process(task_));
  EXPECT_TRUE(testkit::gone_within(pid));
}

}  // namespace
}  // namespace tw::pi

namespace tw::pi {
namespace {

// What the fake provider was asked, request by request: the user texts of each.
std::vector<std::vector<std::string>> asked_user_texts(const fs::path& log) {
  std::vector<std::vector<std::string>> out;
  for (auto& r : testkit::read_jsonl(log)) {
    std::vector<std::string> texts;
    for (auto& m : r["body"].value("messages", nlohmann::json::array())) {
      if (m.value("role", "") != "user") continue;
      const auto& c = m["content"];
      if (c.is_string()) texts.push_back(c.get<std::string>());
      else if (c.is_array())
        for (auto& p : c)
          if (p.contains("text")) texts.push_back(p["text"].get<std::string>());
    }
    out.push_back(texts);
  }
  return out;
}

TEST_F(RealPiTest, HistoryLiveAndFromFileForkAndThinkingLevels) {
  run(driver_->spawn_pi_process(task_, real_inputs()));
  prompt("first question");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 1, std::chrono::seconds(60))) << dump();
  prompt("second question");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 2, std::chrono::seconds(60))) << dump();

  // The pinned Pi does not know the command and refuses it without an id: the refusal is
  // the answer, at once, and the process stays.
  auto pid = *driver_->process_pid(task_);
  auto t0 = std::chrono::steady_clock::now();
  try {
    run(driver_->pi_rpc_request(task_, nlohmann::json{{"type", "get_available_thinking_levels"}}, false));
    ADD_FAILURE() << "pi 0.73.1 answered get_available_thinking_levels";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "Unknown command: get_available_thinking_levels");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(driver_->process_pid(task_), pid);
  // The levels come from the model instead: the bridge registers it as reasoning.
  std::vector<std::string> levels;
  for (auto l : run(pi_live_thinking_levels(*driver_, task_))) levels.emplace_back(store::to_wire(l));
  EXPECT_EQ(levels, (std::vector<std::string>{"off", "minimal", "low", "medium", "high"}));

  auto data = run(driver_->pi_rpc_request(task_, nlohmann::json{{"type", "get_messages"}}, false));
  ASSERT_TRUE(data.contains("messages")) << data.dump();
  auto live = pi_messages_to_history(data["messages"].get<std::vector<nlohmann::json>>());
  ASSERT_FALSE(session_file_.empty());
  run(driver_->stop_pi_process(task_));
  EXPECT_TRUE(testkit::gone_within(pid));
  auto from_file = load_pi_session_history(session_file_);
  EXPECT_EQ(from_file, live);
  std::vector<std::string> roles;
  for (auto& e : from_file) roles.push_back(nlohmann::json::parse(session::serialize_history_entry(e))["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant"}));

  // A fork at the first message, resumed by a new task's process: the provider sees the
  // first question and the new one, not the second turn.
  auto forked = fork_pi_session_file(session_file_, 0);
  EXPECT_EQ(forked.parent_path(), fs::path(session_file_).parent_path());
  int64_t other;
  {
    auto c = store_.lock();
    other = store::insert_task(*c, store::get_task(*c, task_).workspace_id, "fork", store::Model::kOpus,
                               store::Effort::kHigh, store::PermissionMode::kDefault, store::CliKind::kPi,
                               std::nullopt, std::nullopt)
                .id;
  }
  auto in = real_inputs();
  in.session_file = forked.string();
  run(driver_->spawn_pi_process(other, in));
  run(driver_->send_prompt(other, nlohmann::json{{"type", "prompt"}, {"message", "after the fork"}, {"images", nlohmann::json::array()}}));
  ASSERT_TRUE(sink_.wait_kind(other, "result", 1, std::chrono::seconds(60))) << dump();
  auto asked = asked_user_texts(root_.path() / "api.log");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), (std::vector<std::string>{"first question", "after the fork"}));
  EXPECT_EQ(session_file_, forked.string());
}

}  // namespace
}  // namespace tw::pi
