// The driver against the fake `dsh web` (tests/fakes/dsh/dsh) in this process: starts that
// fail or come slowly, one server for concurrent callers, loopback call errors, the task
// actions (a turn ends once, sub-agent routing, settled prompts) and provider injection.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/dsh/dsh.h"
#include "store/new_task_config.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::dsh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ScopedEnv;
using testkit::TempDir;

std::string fake_dsh() { return std::string(TW_SOURCE_DIR) + "/tests/fakes/dsh/dsh"; }

class DshDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = st_->db->lock();
    auto ws = store::upsert_workspace(*c, "w", dir_.path().string(), false);
    store::NewTaskConfig config;
    config.cli_kind = store::CliKind::kDsh;
    task_ = store::create_task_with_config(*c, ws.id, "t", config).id;
  }
  void TearDown() override {
    if (driver_) run(driver_->shutdown_dsh_web());
  }

  std::shared_ptr<DshDriver> driver(std::chrono::milliseconds health = 10s, std::chrono::milliseconds answer = 1h) {
    DshServices s;
    s.app = &runner_.app();
    s.store = *st_->db;
    s.emitter = &emitter_;
    s.resolve_binary = [] { return fake_dsh(); };
    s.health_timeout = health;
    s.answer_timeout = answer;
    driver_ = DshDriver::create(std::move(s));
    return driver_;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(runner_.io(), std::move(a), asio::use_future).get();
  }
  std::string error_of(asio::awaitable<std::shared_ptr<DshWebInstance>> a) {
    try {
      run(std::move(a));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::vector<Json> log_of(const std::string& kind) const {
    std::vector<Json> out;
    for (auto& l : testkit::read_jsonl(log_)) {
      if (l["kind"] == kind) out.push_back(l);
    }
    return out;
  }
  std::vector<Json> events(const std::string& kind) {
    std::vector<Json> out;
    for (auto& e : sink_.snapshot()) {
      if (e.name == "event/" + std::to_string(task_) && e.payload.value("kind", "") == kind) out.push_back(e.payload);
    }
    return out;
  }

  TempDir dir_{"tw-dsh-driver"};
  fs::path log_ = dir_ / "fake.jsonl";
  ScopedEnv log_env_{"FAKE_DSH_LOG", log_.string()};
  testkit::RecordingSink sink_;
  testkit::CommandRunner runner_{sink_};
  std::shared_ptr<state::AppState> st_ = testkit::open_state(dir_ / "data");
  session::TaskEventEmitter emitter_{&sink_};
  std::shared_ptr<DshDriver> driver_;
  int64_t task_ = 0;
};

TEST_F(DshDriverTest, StartsThatFailOrComeLate) {
  struct Case {
    const char* name;
    const char* mode;
    std::chrono::milliseconds health;
    const char* error;  // empty: the start succeeds
  };
  const Case cases[] = {
      {"exits at once", "exit-on-start", 10s, "invalid input: dsh web 启动后退出(exit code: 1)"},
      {"never healthy", "never-healthy", 1500ms, "invalid input: dsh web 健康检查超时(30s)"},
      {"address only on stderr", "port-on-stderr", 1500ms, "invalid input: dsh web 健康检查超时(30s)"},
      {"port past 65535 first", "port-too-big", 10s, ""},
      {"slow start", "slow-start:1.5", 10s, ""},
      {"a line that is not UTF-8 before the address", "bad-utf8", 10s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    ScopedEnv mode("FAKE_DSH_MODE", c.mode);
    auto d = driver(c.health);
    const std::string error = error_of(d->ensure_dsh_web());
    EXPECT_EQ(error, c.error);
    if (error.empty()) {
      auto instance = run(d->dsh_web_instance());
      auto reply = run(dsh_rpc(instance->port, "host.describe", Json::object()));
      EXPECT_TRUE(reply.ok) << reply.error;
    } else {
      EXPECT_EQ(error_of(d->dsh_web_instance()), "not found: dsh web 实例未运行");
    }
    // Whatever the outcome, no server is left behind by a failed start.
    run(d->shutdown_dsh_web());
    for (const auto& started : log_of("started")) EXPECT_TRUE(testkit::gone_within(started["pid"].get<pid_t>()));
  }
  auto d = driver();
  DshServices missing = d->services();
  missing.resolve_binary = []() -> std::string { throw std::runtime_error("dsh not on PATH"); };
  driver_ = DshDriver::create(missing);
  EXPECT_EQ(error_of(driver_->ensure_dsh_web()), "invalid input: 未找到 dsh，请先在依赖管理安装 DeepSeek Harness: dsh not on PATH");
}

TEST_F(DshDriverTest, HistoryOfAServerThatCannotStartIsEmptyWithANote) {
  ScopedEnv mode("FAKE_DSH_MODE", "exit-on-start");
  auto d = driver();
  auto entries = run(d->load_history(task_, "ses_gone"));
  EXPECT_TRUE(entries.empty());
  auto notes = events("system_note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["text"], "DeepSeek Harness 历史加载失败: invalid input: dsh web 启动后退出(exit code: 1)");
  EXPECT_EQ(notes[0]["level"], "error");
}

TEST_F(DshDriverTest, ConcurrentCallersShareOneServerAndADeadOneIsReplaced) {
  auto d = driver();
  std::vector<std::future<std::shared_ptr<DshWebInstance>>> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(asio::co_spawn(runner_.io(), d->ensure_dsh_web(), asio::use_future));
  std::set<DshWebInstance*> seen;
  for (auto& f : calls) seen.insert(f.get().get());
  EXPECT_EQ(seen.size(), 1u);
  ASSERT_EQ(log_of("started").size(), 1u);

  auto first = run(d->ensure_dsh_web());
  first->sessions.bind("s1", task_);
  ::kill(log_of("started")[0]["pid"].get<pid_t>(), SIGKILL);
  ASSERT_TRUE(testkit::eventually([&] { return !first->child_alive(); }));
  // The dead one is still handed to the answer paths; the next need starts a new one.
  EXPECT_EQ(run(d->dsh_web_instance()).get(), first.get());
  auto second = run(d->ensure_dsh_web());
  EXPECT_NE(second.get(), first.get());
  EXPECT_TRUE(second->sessions.copy().empty());
  EXPECT_EQ(log_of("started").size(), 2u);
}

TEST_F(DshDriverTest, StreamsReconnectWithBackOffAndEndWithTheServer) {
  ScopedEnv mode("FAKE_DSH_MODE", "refuse-ws");
  auto d = driver();
  std::mutex mu;
  std::vector<int64_t> mux_delays;
  DshServices s = d->services();
  // Both streams report their delays; every wait is 20 ms of real time.
  s.reconnect_wait = [&](std::chrono::seconds delay) {
    std::lock_guard lock(mu);
    mux_delays.push_back(delay.count());
    return std::chrono::milliseconds(20);
  };
  driver_ = DshDriver::create(s);
  auto instance = run(driver_->ensure_dsh_web());
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(mu);
    return mux_delays.size() >= 20;
  }));
  {
    std::lock_guard lock(mu);
    // Two streams interleave, each going 2, 4, 8, 16, then 30 for ever.
    std::map<int64_t, size_t> seen;
    for (auto d : mux_delays) seen[d]++;
    EXPECT_EQ(seen[2], 2u);
    EXPECT_EQ(seen[4], 2u);
    EXPECT_EQ(seen[8], 2u);
    EXPECT_EQ(seen[16], 2u);
    EXPECT_EQ(seen[30], mux_delays.size() - 8);
    EXPECT_EQ(seen.size(), 5u);
  }
  // The server gone, the loops end at their next look and wait no more.
  ::kill(log_of("started")[0]["pid"].get<pid_t>(), SIGKILL);
  ASSERT_TRUE(testkit::eventually([&] { return !instance->child_alive(); }));
  std::this_thread::sleep_for(300ms);
  size_t after;
  {
    std::lock_guard lock(mu);
    after = mux_delays.size();
  }
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(mux_delays.size(), after);
}

TEST_F(DshDriverTest, AHugeFrameEndsTheConnectionAndTheStreamComesBack) {
  ScopedEnv mode("FAKE_DSH_MODE", "huge-frame");
  auto d = driver();
  std::atomic<int> waits{0};
  DshServices s = d->services();
  s.reconnect_wait = [&](std::chrono::seconds) {
    ++waits;
    return std::chrono::milliseconds(20);
  };
  driver_ = DshDriver::create(s);
  auto instance = run(driver_->ensure_dsh_web());
  ASSERT_TRUE(testkit::eventually([&] { return waits.load() >= 1; }));
  ASSERT_TRUE(testkit::eventually([&] { return log_of("ws-open").size() >= 2; }));  // host, and mux again
  // The stream works again: a turn's events reach the task.
  auto created = run(dsh_rpc(instance->port, "session.create", Json{{"cwd", "/"}, {"agentPreset", "standard"}}));
  instance->sessions.bind((*created.value)["sessionId"], task_);
  instance->turn_flag(true, task_)->store(true);
  auto prompt = run(dsh_rpc(
      instance->port, "session.prompt",
      Json{{"sessionId", (*created.value)["sessionId"]},
           {"mode", "queue"},
           {"content", Json::array({Json{{"type", "text"}, {"text", "fixture:text_turn"}}})}}));
  ASSERT_TRUE(prompt.ok) << prompt.error;
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  EXPECT_FALSE(events("assistant_text").empty());
}

// Serves one canned HTTP answer per connection on 127.0.0.1.
class CannedServer {
 public:
  explicit CannedServer(std::string response) : response_(std::move(response)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        request.append(buf, n);
      }
      asio::write(s, asio::buffer(response_), ec);
      s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  ~CannedServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::string response_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string http(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(DshDriverTest, LoopbackCallErrors) {
  struct Case { const char* name; std::string response; bool ok; std::string expect; };
  const std::vector<Case> cases = {
      {"a 500 carrying a valid answer", http("500 Internal Server Error", R"({"result":{"ok":true,"value":7}})"), true, "7"},
      {"error answer", http("200 OK", R"({"result":{"ok":false,"error":{"code":"E1","message":"m"}}})"), false, "E1: m"},
      {"empty body", http("200 OK", ""), false, "dsh RPC session.fork 响应非 JSON: "},
      {"not JSON", http("200 OK", "<html>"), false, "dsh RPC session.fork 响应非 JSON: "},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"result\"", false, "dsh RPC session.fork 读取响应失败: "},
      {"no HTTP at all", "garbage\r\n\r\n", false, "dsh RPC session.fork 请求失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.response);
    auto reply = run(dsh_rpc(server.port(), "session.fork", Json::object()));
    EXPECT_EQ(reply.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(reply.value->dump(), c.expect);
    } else {
      EXPECT_EQ(reply.error.rfind(c.expect, 0), 0u) << reply.error;
    }
  }
  uint16_t closed = 0;
  {
    CannedServer s(http("200 OK", "{}"));
    closed = s.port();
    run(dsh_rpc(closed, "x", Json::object()));
  }
  auto refused = run(dsh_rpc(closed, "session.cancel", Json::object()));
  EXPECT_EQ(refused.error.rfind("dsh RPC session.cancel 请求失败: ", 0), 0u) << refused.error;

  struct Answer { const char* name; std::string response; bool accepted; std::string error; };
  const std::vector<Answer> answers = {
      {"accepted", http("200 OK", R"({"accepted":true})"), true, ""},
      {"accepted missing", http("200 OK", R"({"ok":true})"), false, ""},
      {"accepted as a text", http("200 OK", R"({"accepted":"true"})"), false, ""},
      {"not JSON", http("200 OK", "nope"), false, "dsh respond 响应非 JSON: "},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    CannedServer server(a.response);
    auto r = run(dsh_post_client_response(server.port(), "r1", Json::object()));
    EXPECT_EQ(r.accepted, a.accepted);
    EXPECT_EQ(r.error.value_or("").rfind(a.error, 0), 0u) << r.error.value_or("");
    EXPECT_EQ(r.error.has_value(), !a.error.empty());
  }
  // Not accepted, as the answer paths report it.
  auto d = driver();
  CannedServer server(http("200 OK", "{}"));
  auto instance = std::make_shared<DshWebInstance>();
  instance->port = server.port();
  try {
    run(d->dsh_respond(instance, "srv_9", Json::object()));
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "invalid input: dsh 未接受应答（请求已过期或载荷不符）: srv_9");
  }
}

TEST_F(DshDriverTest, TaskActions) {
  auto d = driver();
  auto instance = std::make_shared<DshWebInstance>();
  auto statuses = [&] {
    std::vector<std::string> out;
    for (auto& e : sink_.snapshot()) {
      if (e.name == "task/status") out.push_back(e.payload["status"]);
    }
    return out;
  };
  auto stored = [&] {
    auto c = st_->db->lock();
    return store::get_task(*c, task_).status;
  };

  // A turn is ended once; an end with no running turn changes nothing.
  d->handle_dsh_task_action(instance, task_, act::EndTurn{});
  EXPECT_TRUE(statuses().empty());
  instance->turn_flag(true, task_)->store(true);
  d->handle_dsh_task_action(instance, task_, act::EndTurn{});
  d->handle_dsh_task_action(instance, task_, act::EndTurn{});
  EXPECT_EQ(statuses(), (std::vector<std::string>{"success"}));
  EXPECT_EQ(stored(), store::TaskStatus::kSuccess);
  instance->turn_flag(true, task_)->store(true);
  d->handle_dsh_task_action(instance, task_, act::MarkTurnFailed{});
  d->handle_dsh_task_action(instance, task_, act::EndTurn{});
  EXPECT_EQ(statuses(), (std::vector<std::string>{"success", "error"}));
  EXPECT_EQ(stored(), store::TaskStatus::kError);
  auto results = events("result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["is_error"], false);
  EXPECT_EQ(results[1]["is_error"], true);
  EXPECT_FALSE(instance->turn_flag(false, task_)->load());

  // A stopped turn's end ends the cards it left open, a sub-agent's too, as interrupted,
  // before the turn's result; a card that ended keeps its end, and an end of any other
  // kind ends none.
  auto cards_ended = [&](bool cancelled) {
    instance->turn_flag(true, task_)->store(true);
    d->handle_dsh_task_action(instance, task_,
                              act::Emit{session::ev::ToolUse{"a", "bash", Json::object(), {}}});
    d->handle_dsh_task_action(instance, task_,
                              act::Emit{session::ev::ToolUse{"b", "read", Json::object(), {}}});
    d->handle_dsh_task_action(instance, task_,
                              act::Emit{session::ev::ToolUse{"c", "glob", Json::object(), "b"}});
    d->handle_dsh_task_action(instance, task_,
                              act::Emit{session::ev::ToolResult{"a", "ok", false, {}}});
    const size_t before = sink_.snapshot().size();
    d->handle_dsh_task_action(instance, task_, act::EndTurn{cancelled});
    std::vector<std::string> out;
    auto all = sink_.snapshot();
    for (size_t i = before; i < all.size(); ++i) {
      const Json& p = all[i].payload;
      const std::string kind = p.value("kind", "");
      if (kind == "tool_result")
        out.push_back(p.value("tool_use_id", "") + " " + p.value("content", "") +
                      (p.value("is_error", false) ? " failed" : "") + " " +
                      p.value("parentToolUseId", "-"));
      if (kind == "result") out.push_back("result");
    }
    return out;
  };
  EXPECT_EQ(cards_ended(true),
            (std::vector<std::string>{"b 已被你中断 failed -", "c 已被你中断 failed b", "result"}));
  EXPECT_EQ(cards_ended(false), (std::vector<std::string>{"result"}));

  // Sub-agent routing: the subagent call, the host's announcement, then the child's events.
  instance->sessions.bind("main", task_);
  d->handle_dsh_task_action(instance, task_, act::Emit{session::ev::ToolUse{"call_sub", "subagent", Json::object(), {}}});
  Json added = {{"type", "host/session-added"}, {"origin", "subagent"}, {"sessionId", "child"}, {"parentSessionId", "main"}, {"preset", "explore"}};
  ASSERT_TRUE(filter_dsh_host_event(*instance, added));
  for (auto& [t, a] : map_dsh_host_event(instance->sessions_with_subagents(), added)) {
    d->handle_dsh_task_action(instance, t, std::move(a));
  }
  auto life = events("dsh_sub_agent_lifecycle");
  ASSERT_EQ(life.size(), 1u);
  EXPECT_EQ(life[0], (Json{{"kind", "dsh_sub_agent_lifecycle"}, {"tool_use_id", "call_sub"}, {"agent_id", "child"},
                           {"agent_type", "explore"}, {"status", "created"}}));
  Json done = {{"type", "host/session-status"}, {"sessionId", "child"}, {"running", false}};
  ASSERT_TRUE(filter_dsh_host_event(*instance, done));
  for (auto& [t, a] : map_dsh_host_event(instance->sessions_with_subagents(), done)) {
    d->handle_dsh_task_action(instance, t, std::move(a));
  }
  life = events("dsh_sub_agent_lifecycle");
  ASSERT_EQ(life.size(), 2u);
  EXPECT_EQ(life[1]["status"], "completed");
  EXPECT_EQ(life[1]["tool_use_id"], "call_sub");
  Json chunk = Json::parse(R"({"type":"session/event","sessionId":"child","event":{"type":"assistant/chunk","data":{"chunk":{"type":"text-delta","text":"c"}}}})");
  auto actions = map_dsh_event(instance->routes(), "r", chunk);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(dsh_task_action_to_value(actions[0].second)["event"]["parentToolUseId"], "call_sub");

  // A prompt the server settles: closed once, by its approval id.
  d->handle_dsh_task_action(instance, task_, act::OpenInteraction{"rpc1", DshApprovalPending{"main", "a1"},
                                                                  session::ev::PermissionRequest{"rpc1", "write", Json::object()}});
  d->handle_dsh_task_action(instance, task_, act::ResolveInteraction{"other", std::string("a1")});
  d->handle_dsh_task_action(instance, task_, act::ResolveInteraction{"rpc1", std::string("a1")});
  auto resolved = events("interaction_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0], (Json{{"kind", "interaction_resolved"}, {"request_id", "rpc1"}, {"behavior", "cancel"}}));
  EXPECT_THROW(take_dsh_approval_request(*instance, "rpc1"), AppError);
}

TEST(DshHostEvents, FilterAndMap) {
  DshWebInstance instance;
  instance.sessions.bind("main", 5);
  struct Case { const char* name; Json payload; bool routed; std::string expect; };
  const std::vector<Case> cases = {
      {"other origin records nothing", {{"type", "host/session-added"}, {"origin", "user"}, {"sessionId", "x"}, {"parentSessionId", "main"}}, true, "[]"},
      {"empty parent records nothing", {{"type", "host/session-added"}, {"origin", "subagent"}, {"sessionId", "y"}, {"parentSessionId", ""}}, true, "[]"},
      {"sub-agent of a known session", {{"type", "host/session-added"}, {"origin", "subagent"}, {"sessionId", "sub"}, {"parentSessionId", "main"}, {"agentPreset", 3}, {"preset", "p"}}, true,
       R"([[5,{"action":"emit","event":{"kind":"dsh_sub_agent_lifecycle","agent_id":"sub","status":"created"}}]])"},
      {"status of a main session is filtered", {{"type", "host/session-status"}, {"sessionId", "main"}, {"running", true}}, false, ""},
      {"sub-agent running", {{"type", "host/session-status"}, {"sessionId", "sub"}, {"running", true}}, true,
       R"([[5,{"action":"emit","event":{"kind":"dsh_sub_agent_lifecycle","agent_id":"sub","status":"started"}}]])"},
      {"sub-agent not running (not a boolean)", {{"type", "host/session-status"}, {"sessionId", "sub"}, {"running", "no"}}, true,
       R"([[5,{"action":"emit","event":{"kind":"dsh_sub_agent_lifecycle","agent_id":"sub","status":"completed"}}]])"},
      {"sub-agent error", {{"type", "host/agent-error"}, {"sessionId", "sub"}, {"message", "boom"}}, true,
       R"([[5,{"action":"emit","event":{"kind":"dsh_sub_agent_lifecycle","agent_id":"sub","status":"failed","error":"boom"}}]])"},
      {"error of an unknown session", {{"type", "host/agent-error"}, {"sessionId", "zz"}}, false, ""},
      {"other type passes and gives nothing", {{"type", "host/ping"}}, true, "[]"},
      {"no type", Json::object(), true, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool routed = filter_dsh_host_event(instance, c.payload);
    EXPECT_EQ(routed, c.routed);
    if (!routed) continue;
    Json out = Json::array();
    for (auto& [t, a] : map_dsh_host_event(instance.sessions_with_subagents(), c.payload)) out.push_back({t, dsh_task_action_to_value(a)});
    EXPECT_EQ(out, Json::parse(c.expect));
  }
  EXPECT_FALSE(instance.subagent_parents.contains("x"));
  EXPECT_EQ(instance.subagent_tasks.at("sub"), 5);
}

TEST_F(DshDriverTest, ProviderInjectionAndPermissionPresets) {
  auto d = driver();
  auto instance = run(d->ensure_dsh_web());
  store::ModelProvider p;
  p.id = "Deep Seek";
  p.name = "DeepSeek";
  p.enabled = true;
  p.api_key = " sk-live ";
  p.models = {"deepseek-chat"};
  p.openai_base_url = "https://api.example/v1";
  EXPECT_EQ(run(d->push_dsh_provider(instance, p)), "tw-deep-seek");
  // Unusable: refused before anything, the key included, is sent.
  p.enabled = false;
  try {
    run(d->push_dsh_provider(instance, p));
    ADD_FAILURE() << "pushed";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "invalid input: TarnWheel 供应商「DeepSeek」未启用或未配置 API Key/接口地址");
  }
  std::vector<std::string> methods;
  for (auto& l : log_of("rpc")) methods.push_back(l["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"host.describe", "credentials.set", "settings.mutate"}));
  auto rpcs = log_of("rpc");
  EXPECT_EQ(rpcs[1]["payload"], (Json{{"ref", "TARNWHEEL_DEEP_SEEK_API_KEY"}, {"value", "sk-live"}}));
  EXPECT_EQ(rpcs[2]["payload"]["ops"][0]["path"], (Json{"providers", "tw-deep-seek"}));

  // A preset dsh refuses is reported in the conversation and never fails the caller.
  run(d->apply_dsh_permission(instance, "ses", task_, std::string("forbidden")));
  run(d->apply_dsh_permission(instance, "ses", task_, std::nullopt));
  auto notes = events("system_note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["text"].get<std::string>().rfind("dsh 权限预设 forbidden 不可用: E_PERMISSION", 0), 0u);
  EXPECT_EQ(log_of("rpc").back()["payload"]["args"]["line"], "/permission danger-full-access");
}

}  // namespace
}  // namespace tw::dsh

namespace tw::dsh {
namespace {

class DshConfigTest : public DshDriverTest {
 protected:
  void SetUp() override {
    DshDriverTest::SetUp();
    runner_.app().manage(st_);
    runner_.app().manage(driver());
    register_commands(runner_.dispatcher());
    auto c = st_->db->lock();
    auto row = store::create_model_provider(*c, "DeepSeek");
    store::ModelProviderEdit edit;
    edit.id = row.id;
    edit.name = "DeepSeek";
    edit.api_key = "sk-1";
    edit.models = {"deepseek-reasoner"};
    edit.openai_base_url = "https://api.example/v1";
    store::update_model_provider(*c, edit);
    store::set_model_provider_enabled(*c, row.id, true);
    provider_ = row.id;
  }
  // What set_task_dsh_config does around the driver: the stored settings, then the change
  // carried to the live session.
  Json set(Json preset, Json model, Json permission) {
    auto text = [](const Json& v) { return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>()); };
    store::Task before, after;
    {
      auto c = st_->db->lock();
      before = store::get_task(*c, task_);
      after = store::set_dsh_config(*c, task_, text(preset), text(model), text(permission));
    }
    driver::TaskRef task{task_, store::CliKind::kDsh};
    run(agent_.apply_settings_change(runner_.app(), *st_, task, before, after));
    return Json::parse(store::task_to_json(after));
  }
  DshAgent agent_;
  std::vector<std::string> methods_since(size_t from) {
    std::vector<std::string> out;
    auto rpcs = log_of("rpc");
    for (size_t i = from; i < rpcs.size(); ++i) out.push_back(rpcs[i]["method"]);
    return out;
  }
  std::string provider_;
};

TEST_F(DshConfigTest, ChangesReachALiveSessionOnly) {
  // No session yet: only stored.
  Json task = set("standard", provider_ + "/deepseek-reasoner", "read-only");
  EXPECT_EQ(task["dsh_preset"], "standard");
  EXPECT_EQ(task["dsh_model"], provider_ + "/deepseek-reasoner");
  EXPECT_EQ(task["dsh_permission"], "read-only");
  EXPECT_TRUE(log_of("rpc").empty());

  auto instance = run(driver_->ensure_dsh_web());
  auto created = run(dsh_rpc(instance->port, "session.create", Json{{"cwd", "/"}, {"agentPreset", "standard"}}));
  const std::string session = (*created.value)["sessionId"];
  {
    auto c = st_->db->lock();
    save_dsh_session_id(*c, task_, session);
  }
  struct Case {
    const char* name;
    Json preset, model, permission;
    std::vector<std::string> methods;
  };
  const std::string slug = dsh_provider_slug(provider_);
  const std::vector<Case> cases = {
      {"same values: nothing sent", "standard", provider_ + "/deepseek-reasoner", "read-only", {}},
      {"preset only: nothing sent", "explore", provider_ + "/deepseek-reasoner", "read-only", {}},
      {"model of a known provider", "explore", provider_ + "/deepseek-reasoner/v2", "read-only",
       {"credentials.set", "settings.mutate", "session.selectModel"}},
      {"model of a provider that is gone", "explore", "gone/m", "read-only", {"session.selectModel"}},
      {"model cleared: the session keeps its model", "explore", nullptr, "read-only", {}},
      {"permission cleared: the default preset", "explore", nullptr, nullptr, {"commands/execute"}},
      {"model without a slash: nothing sent", "explore", "plain", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = log_of("rpc").size();
    set(c.preset, c.model, c.permission);
    EXPECT_EQ(methods_since(from), c.methods);
  }
  auto rpcs = log_of("rpc");
  std::vector<Json> selects, lines;
  for (auto& r : rpcs) {
    if (r["method"] == "session.selectModel") selects.push_back(r["payload"]);
    if (r["method"] == "commands/execute") lines.push_back(r["payload"]["args"]["line"]);
  }
  ASSERT_EQ(selects.size(), 2u);
  EXPECT_EQ(selects[0], (Json{{"sessionId", session}, {"provider", slug}, {"model", "deepseek-reasoner/v2"}}));
  EXPECT_EQ(selects[1], (Json{{"sessionId", session}, {"provider", "tw-gone"}, {"model", "m"}}));
  EXPECT_EQ(lines, (std::vector<Json>{"/permission danger-full-access"}));
}

// After starting afresh the next send creates a new session and prompts it, not the old one.
TEST_F(DshConfigTest, StartingAfreshMakesTheNextSendCreateANewSession) {
  set("standard", nullptr, nullptr);
  driver::TaskRef task{task_, store::CliKind::kDsh};
  const std::vector<session::MessagePart> parts{session::seg::Text{"hello"}};
  auto instance = run(driver_->ensure_dsh_web());
  // The sessions each prompt went to.
  auto prompted = [&] {
    std::vector<std::string> out;
    for (auto& r : log_of("rpc"))
      if (r["method"] == "session.prompt") out.push_back(r["payload"]["sessionId"]);
    return out;
  };
  auto send_and_settle = [&] {
    run(agent_.send_turn(runner_.app(), *st_, task, parts, {}, std::nullopt));
    EXPECT_TRUE(testkit::eventually([&] { return !instance->turn_is_running(task_); }));
  };
  send_and_settle();
  send_and_settle();
  auto first = prompted();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], first[1]);

  run(agent_.start_afresh(runner_.app(), *st_, task));
  {
    auto c = st_->db->lock();
    EXPECT_FALSE(load_dsh_session_id(*c, task_));
  }
  send_and_settle();
  auto all = prompted();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[2], first[0]);
  auto c = st_->db->lock();
  EXPECT_EQ(load_dsh_session_id(*c, task_), all[2]);
}

}  // namespace
}  // namespace tw::dsh
