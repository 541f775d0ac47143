#include "features/bridge/requests/arms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "drivers/claude/task_settings.h"
#include "drivers/driver/driver.h"
#include "drivers/driver/held_prompts.h"
#include "drivers/driver/task_settings.h"
#include "features/bridge/requests/dispatch.h"
#include "features/bridge/test_support.h"
#include "store/workspaces.h"
#include "support/idle_driver.h"
#include "support/testkit.h"
#include "tasks/settings/config_cmds.h"

namespace tw::bridge {
namespace {

using testing::Device;

TEST(BridgeArms, TitlesFromTheFirstLine) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"fix the build\nand then the tests", "fix the build"},
      {"  padded  \r\nrest", "padded"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
      {"一二三四五六七八九十一二三四五六七八九十", "一二三四五六七八九十一二三四五六"},
      {"\nsecond line", "移动端会话"},
      {"   \t \nsecond line", "移动端会话"},
      {"", "移动端会话"},
      {"\u3000全角空格\u3000", "全角空格"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bridge_new_task_title(c.text), c.want);
  }
}

TEST(BridgeArms, DefaultPartsFillOnlyWhatIsEmpty) {
  auto [segs, parts] = bridge_default_message_parts("hi", {}, {});
  EXPECT_EQ(segs, (std::vector<session::DisplaySegment>{session::seg::Text{"hi"}}));
  EXPECT_EQ(parts, (std::vector<session::MessagePart>{session::seg::Text{"hi"}}));
  auto [segs2, parts2] = bridge_default_message_parts("hi", {session::seg::Cmd{"review"}}, {});
  EXPECT_EQ(segs2, (std::vector<session::DisplaySegment>{session::seg::Cmd{"review"}}));
  EXPECT_EQ(parts2, (std::vector<session::MessagePart>{session::seg::Text{"hi"}}));
}

// A Claude-family driver that records what reaches it and fails when told to.
class RecordingDriver : public driver::testing::IdleDriver {
 public:
  boost::asio::awaitable<void> send_turn(dispatch::App&, state::AppState&, driver::TaskRef t,
                                         const std::vector<session::MessagePart>& parts,
                                         const std::vector<session::DisplaySegment>&, std::optional<uint32_t>) override {
    std::string text;
    if (!parts.empty()) text = std::get<session::seg::Text>(parts[0]).text;
    add("send " + std::to_string(t.task_id) + " " + text);
    if (fail_send) throw AppError::invalid("agent cannot start");
    co_return;
  }
  boost::asio::awaitable<void> answer_permission(dispatch::App&, driver::TaskRef t, driver::PermissionAnswer) override {
    add("permission " + std::to_string(t.task_id));
    co_return;
  }
  boost::asio::awaitable<std::vector<session::HistoryEntry>> load_history(dispatch::App&, state::AppState&,
                                                                         driver::TaskRef) override {
    co_return history;
  }
  boost::asio::awaitable<void> interrupt(dispatch::App&, state::AppState&, driver::TaskRef t) override {
    add("interrupt " + std::to_string(t.task_id));
    co_return;
  }
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  boost::asio::awaitable<void> apply_setting_given(dispatch::App&, state::AppState&, driver::TaskRef t, std::string setting,
                                                   store::Task, store::Task after) override {
    add("given " + std::to_string(t.task_id) + " " + setting + " " + after.kimi_mode.value_or("-"));
    co_return;
  }
  std::optional<Json> live_pending_interaction(dispatch::App&, driver::TaskRef) override { return live_prompt; }
  // The requests the test leaves in the driver's list, as a family keeps them.
  std::optional<Json> held_pending_interaction(state::AppState&, driver::TaskRef t) const override {
    return driver::last_held_prompt(held, t.task_id);
  }
  mutable driver::HeldPrompts held;
  std::vector<state::BgTaskEvent> live_bg_tasks(dispatch::App&, driver::TaskRef) override { return live_bg; }
  std::optional<session::Usage> last_usage(state::AppState&, driver::TaskRef) override { return usage; }
  Json workflow_runs(state::AppState&, driver::TaskRef) override { return runs; }
  std::vector<session::HistoryEntry> workflow_agent_transcript(state::AppState&, driver::TaskRef,
                                                               const std::string& agent) override {
    add("transcript " + agent);
    return history;
  }
  std::vector<session::HistoryEntry> history;
  std::atomic<bool> fail_send{false};  // set by the test while the io threads run
  std::optional<Json> live_prompt;
  std::vector<state::BgTaskEvent> live_bg;
  std::optional<session::Usage> usage;
  Json runs = Json::array();
};

class BridgeArmsFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    st = testkit::open_state(data.path());
    runner.app().manage(st);
    driver::registry(runner.app()).add(store::CliKind::kClaude, agent);
    driver::family_settings(runner.app()).add(store::CliKind::kClaude, claude::claude_task_settings());
    {
      auto c = st->db->lock();
      ws = store::upsert_workspace(*c, "w", data.path().string(), false).id;
    }
    BridgeManager::Options o;
    o.store = st->db;
    o.start_transport = [this](TransportConfig c) { transport = std::move(c); };
    o.device_families = testing::all_device_families();
    mgr = BridgeManager::create(std::move(o));
    install_request_dispatch(*mgr, &runner.app());
    store::set_bridge_relay(*st->db->lock(), "ws://relay.test", "tok");
    mgr->restart_relay();
    mgr->on_envelope(dev.pair(mgr->begin_pairing_session()));
    while (transport->queue->pop()) {
    }
  }
  // Opened messages to the device, waiting up to a few seconds for at least `n`.
  std::vector<Json> messages(size_t n) {
    testkit::eventually(
        [&] {
          while (auto f = transport->queue->pop()) {
            auto* e = std::get_if<Envelope>(&*f);
            if (e && e->kind == EnvelopeKind::kData && e->seq > 0) got.push_back(Json::parse(dev.open(*e).value()));
          }
          return got.size() >= n;
        },
        std::chrono::seconds(5));
    return got;
  }

  testkit::TempDir data{"tw-bridge-arms"};
  testkit::RecordingSink sink;
  testkit::CommandRunner runner{sink};
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<RecordingDriver> agent = std::make_shared<RecordingDriver>();
  std::shared_ptr<BridgeManager> mgr;
  std::optional<TransportConfig> transport;
  Device dev{"dev"};
  int64_t ws = 0;
  std::vector<Json> got;
};

TEST_F(BridgeArmsFlow, AFirstMessageCreatesATitledTaskMirrorsItAndSendsIt) {
  mgr->on_envelope(dev.next(R"({"t":"user_text","text":"  build it\nplease","workspace_id":)" + std::to_string(ws) +
                            R"(,"client_ref":"abc"})"));
  ASSERT_TRUE(testkit::eventually([&] { return !agent->snapshot().empty(); }));
  auto tasks = store::list_tasks(*st->db->lock(), ws);
  ASSERT_EQ(tasks.size(), 1u);
  int64_t id = tasks[0].id;
  EXPECT_EQ(tasks[0].title, "build it");
  EXPECT_EQ(agent->snapshot(), std::vector<std::string>{"send " + std::to_string(id) + "   build it\nplease"});
  auto events = sink.snapshot();
  std::vector<std::string> names;
  for (auto& e : events) {
    if (e.name == "task/created" || e.name == "app/user_message") names.push_back(e.name + " " + e.payload.dump());
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "task/created " + Json({{"taskId", id}, {"workspaceId", ws}}).dump());
  EXPECT_EQ(names[1], "app/user_message " +
                          Json({{"displaySegments", Json::array({{{"kind", "text"}, {"text", "  build it\nplease"}}})},
                                {"taskId", id}})
                              .dump());
  auto out = messages(1);
  EXPECT_EQ(out[0]["m"], "task_opened");
  EXPECT_EQ(out[0]["clientRef"], "abc");
  EXPECT_EQ(out[0]["task"]["id"], id);
  EXPECT_EQ(mgr->task_subscribers(id).size(), 1u);

  // To the existing task: no task_opened; a failed send is answered to the client ref.
  agent->fail_send = true;
  mgr->on_envelope(dev.next(R"({"t":"user_text","text":"again","task_id":)" + std::to_string(id) + R"(,"client_ref":"c2"})"));
  out = messages(2);
  EXPECT_EQ(out[1]["m"], "reply");
  EXPECT_EQ(out[1]["requestId"], "c2");
  EXPECT_EQ(out[1]["ok"], false);
  EXPECT_NE(out[1]["error"].get<std::string>().find("agent cannot start"), std::string::npos);
}

TEST_F(BridgeArmsFlow, AnUnknownWorkspaceAnswersTheClientRefAndCreatesNothing) {
  mgr->on_envelope(dev.next(R"({"t":"user_text","text":"x","workspace_id":999,"client_ref":"r"})"));
  auto out = messages(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["ok"], false);
  EXPECT_EQ(out[0]["requestId"], "r");
  EXPECT_TRUE(agent->snapshot().empty());
}

TEST_F(BridgeArmsFlow, PermissionAnswersAreRepliedAndInterruptsReachTheDriver) {
  int64_t id = store::insert_task(*st->db->lock(), ws, "t", store::Model::kOpus, store::Effort::kHigh,
                                  store::PermissionMode::kDefault, store::CliKind::kClaude, std::nullopt, std::nullopt)
                   .id;
  std::string t = std::to_string(id);
  mgr->on_envelope(dev.next(R"({"t":"respond_permission","request_id":"p1","task_id":)" + t +
                            R"(,"control_id":"c","behavior":"allow"})"));
  mgr->on_envelope(dev.next(R"({"t":"respond_permission","request_id":"p2","task_id":424242,"control_id":"c","behavior":"allow"})"));
  mgr->on_envelope(dev.next(R"({"t":"interrupt_task","task_id":)" + t + "}"));
  auto out = messages(2);
  ASSERT_TRUE(testkit::eventually([&] { return agent->snapshot().size() >= 2; }));
  std::map<std::string, Json> by_id;
  for (auto& m : out) by_id[m["requestId"]] = m;
  EXPECT_EQ(by_id["p1"]["ok"], true);
  EXPECT_EQ(by_id["p1"]["data"], (Json{{"ok", true}}));
  EXPECT_EQ(by_id["p2"]["ok"], false);
  auto calls = agent->snapshot();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "permission " + t), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "interrupt " + t), calls.end());
}

TEST_F(BridgeArmsFlow, OpenTaskPagesTheDriversHistoryWithStatusAndPendingPrompt) {
  int64_t id = store::insert_task(*st->db->lock(), ws, "t", store::Model::kOpus, store::Effort::kHigh,
                                  store::PermissionMode::kDefault, store::CliKind::kClaude, std::nullopt, std::nullopt)
                   .id;
  for (int i = 0; i < 120; ++i) agent->history.push_back(session::hist::SystemNote{"n" + std::to_string(i)});
  {
    std::lock_guard lock(agent->held.mu);
    agent->held.map[id] = {Json{{"requestId", "old"}}, Json{{"requestId", "new"}}};
  }
  std::string t = std::to_string(id);
  mgr->on_envelope(dev.next(R"({"t":"open_task","request_id":"o1","task_id":)" + t + R"(,"limit":50})"));
  auto out = messages(1);
  ASSERT_EQ(out.size(), 1u);
  const Json& snap = out[0]["data"];
  EXPECT_EQ(out[0]["requestId"], "o1");
  EXPECT_EQ(snap["items"].size(), 50u);
  EXPECT_EQ(snap["items"][0]["ord"], 70);
  EXPECT_EQ(snap["items"][0]["text"], "n70");
  EXPECT_EQ(snap["nextBeforeOrd"], 70);
  EXPECT_EQ(snap["hasMore"], true);
  EXPECT_EQ(snap["status"], "idle");
  EXPECT_EQ(snap["pendingControl"]["requestId"], "new");
  EXPECT_EQ(mgr->task_subscribers(id).size(), 1u);

  // A task that does not exist: ok, empty, no status.
  mgr->on_envelope(dev.next(R"({"t":"open_task","request_id":"o2","task_id":99999,"limit":5})"));
  out = messages(2);
  EXPECT_EQ(out[1]["data"].dump(), R"({"hasMore":false,"items":[],"nextBeforeOrd":null,"taskId":99999})");
}

// What only a live process knows, and the session's own files, fill the rest of the
// snapshot; the live prompt comes before the per-task lists.
TEST_F(BridgeArmsFlow, OpenTaskCarriesTheLivePromptBackgroundTasksUsageAndWorkflowRuns) {
  int64_t id = store::insert_task(*st->db->lock(), ws, "t", store::Model::kOpus, store::Effort::kHigh,
                                  store::PermissionMode::kDefault, store::CliKind::kClaude, std::nullopt, std::nullopt)
                   .id;
  {
    std::lock_guard lock(agent->held.mu);
    agent->held.map[id] = {Json{{"requestId", "listed"}}};
  }
  agent->live_prompt = Json{{"kind", "permission_request"}, {"request_id", "live"}, {"tool_name", "Bash"}, {"input", Json::object()}};
  state::BgTaskEvent bg;
  bg.task_id = id;
  bg.bg_task_id = "b1";
  bg.tool_use_id = "tu";
  bg.kind = "local_bash";
  bg.task_class = "service";
  bg.description = "npm run dev --port 5173";
  bg.status = "running";
  bg.port = 5173;
  bg.summary = "kept back";
  bg.output_file = "/tmp/out";
  agent->live_bg = {bg};
  session::Usage u;
  u.input_tokens = 7;
  agent->usage = u;
  agent->runs = Json::array({Json{{"runId", "r1"}, {"name", "wf"}}});
  mgr->on_envelope(dev.next(R"({"t":"open_task","request_id":"o1","task_id":)" + std::to_string(id) + R"(,"limit":5})"));
  const Json snap = messages(1)[0]["data"];
  EXPECT_EQ(snap["pendingControl"]["request_id"], "live");
  ASSERT_EQ(snap["bgTasks"].size(), 1u);
  EXPECT_EQ(snap["bgTasks"][0], (Json{{"bgTaskId", "b1"}, {"class", "service"}, {"description", "npm run dev --port 5173"},
                                      {"port", 5173}, {"status", "running"}, {"taskType", "local_bash"}, {"toolUseId", "tu"}}));
  EXPECT_EQ(snap["usage"], session::usage_to_value(u));
  EXPECT_EQ(snap["usage"]["input_tokens"], 7);
  EXPECT_EQ(snap["workflowRuns"], agent->runs);

  // Without them the keys are left out, and the per-task list answers.
  agent->live_prompt.reset();
  agent->live_bg.clear();
  agent->usage.reset();
  agent->runs = Json::array();
  mgr->on_envelope(dev.next(R"({"t":"open_task","request_id":"o2","task_id":)" + std::to_string(id) + R"(,"limit":5})"));
  const Json bare = messages(2)[1]["data"];
  EXPECT_EQ(bare["pendingControl"]["requestId"], "listed");
  for (const char* k : {"bgTasks", "usage", "workflowRuns"}) EXPECT_FALSE(bare.contains(k)) << k;
}

TEST_F(BridgeArmsFlow, WorkflowAgentTranscriptsAnswerSegmentsAndRefuseIdsThatAreNoFileName) {
  int64_t id = store::insert_task(*st->db->lock(), ws, "t", store::Model::kOpus, store::Effort::kHigh,
                                  store::PermissionMode::kDefault, store::CliKind::kClaude, std::nullopt, std::nullopt)
                   .id;
  agent->history = {session::hist::SystemNote{"agent said"}};
  std::string t = std::to_string(id);
  mgr->on_envelope(dev.next(R"({"t":"read_workflow_agent_transcript","request_id":"a1","task_id":)" + t + R"(,"agent_id":"w1"})"));
  mgr->on_envelope(dev.next(R"({"t":"read_workflow_agent_transcript","request_id":"a2","task_id":)" + t + R"(,"agent_id":"../w1"})"));
  mgr->on_envelope(dev.next(R"({"t":"read_workflow_agent_transcript","request_id":"a3","task_id":4242,"agent_id":"w1"})"));
  auto out = messages(3);
  std::map<std::string, Json> by_id;
  for (auto& m : out) by_id[m["requestId"]] = m;
  ASSERT_EQ(by_id["a1"]["data"].size(), 1u);
  EXPECT_EQ(by_id["a1"]["data"][0]["text"], "agent said");
  EXPECT_FALSE(by_id["a1"]["data"][0].contains("ord"));
  EXPECT_EQ(by_id["a2"]["data"], Json::array());
  EXPECT_EQ(by_id["a3"]["data"], Json::array());
  EXPECT_EQ(agent->snapshot(), std::vector<std::string>{"transcript w1"});
}

// A patch naming kimiMode (null included) carries the stored mode to the driver; one
// without it never does. Every successful patch is pushed as task_updated.
TEST_F(BridgeArmsFlow, ConfigurationPatchesFollowUpTheKimiModeAndEndAChangedTuiSession) {
  int64_t id = store::insert_task(*st->db->lock(), ws, "t", store::Model::kOpus, store::Effort::kHigh,
                                  store::PermissionMode::kDefault, store::CliKind::kClaude, std::nullopt, std::nullopt)
                   .id;
  std::vector<int64_t> tui_ended;
  std::mutex tui_mu;
  config_cmds::hooks(runner.app()).end_task_tui_if_active = [&](int64_t task) {
    std::lock_guard lock(tui_mu);
    tui_ended.push_back(task);
  };
  std::string t = std::to_string(id);
  mgr->on_envelope(dev.next(R"({"t":"open_task","request_id":"o","task_id":)" + t + R"(,"limit":1})"));
  messages(1);
  // One patch at a time, the next after the last one's answer and follow-up: requests and
  // follow-ups run side by side, so sent together the second patch could clear the mode
  // before the first's follow-up reads it.
  mgr->on_envelope(dev.next(R"({"t":"update_task_config","request_id":"u1","task_id":)" + t + R"(,"patch":{"kimiMode":"plan"}})"));
  messages(3);
  ASSERT_TRUE(testkit::eventually([&] { return !agent->snapshot().empty(); }));
  mgr->on_envelope(dev.next(R"({"t":"update_task_config","request_id":"u2","task_id":)" + t + R"(,"patch":{"kimiMode":null}})"));
  messages(5);
  mgr->on_envelope(dev.next(R"({"t":"update_task_config","request_id":"u3","task_id":)" + t + R"(,"patch":{"model":"haiku"}})"));
  auto out = messages(7);
  std::vector<std::string> kinds;
  for (size_t i = 1; i < out.size(); ++i) kinds.push_back(out[i]["m"].get<std::string>() + " " + out[i].value("requestId", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"reply u1", "task_updated ", "reply u2", "task_updated ", "reply u3",
                                              "task_updated "}));
  EXPECT_EQ(out[5]["data"]["model"], "haiku");
  EXPECT_EQ(out[6]["task"], out[5]["data"]);
  // The first patch's mode reached the driver; the second cleared it, so nothing is carried.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(agent->snapshot(), std::vector<std::string>{"given " + t + " kimi_mode plan"});
  std::lock_guard lock(tui_mu);
  EXPECT_EQ(tui_ended, std::vector<int64_t>{id}) << "only the model change touches a launch setting";
}

}  // namespace
}  // namespace tw::bridge
