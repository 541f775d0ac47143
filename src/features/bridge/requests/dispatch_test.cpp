#include "features/bridge/requests/dispatch.h"

#include <gtest/gtest.h>

#include "features/bridge/test_support.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::bridge {
namespace {

using testing::Device;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = testkit::open_state(data.path());
    BridgeManager::Options o;
    o.store = st->db;
    o.start_transport = [this](TransportConfig c) { transport = std::move(c); };
    o.device_families = testing::all_device_families();
    mgr = BridgeManager::create(std::move(o));
    install_request_dispatch(*mgr, nullptr);
    store::set_bridge_relay(*st->db->lock(), "ws://relay.test", "tok");
    mgr->restart_relay();
    auto link = mgr->begin_pairing_session();
    for (Device* d : {&a, &b}) mgr->on_envelope(d->pair(link));
    drain(a);
  }
  // What the workbench sent to `dev`, opened; acks and other devices' envelopes dropped.
  std::vector<Json> drain(Device& dev) {
    std::vector<Json> out;
    while (auto f = transport->queue->pop()) {
      auto* e = std::get_if<Envelope>(&*f);
      if (!e || e->kind != EnvelopeKind::kData || e->seq == 0) continue;
      if (e->binding_id != dev.binding) {
        other.push_back(*e);
        continue;
      }
      out.push_back(Json::parse(dev.open(*e).value()));
    }
    return out;
  }
  std::vector<Json> ask(Device& dev, const std::string& request) {
    mgr->on_envelope(dev.next(request));
    return drain(dev);
  }

  testkit::TempDir data{"tw-bridge-dispatch"};
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<BridgeManager> mgr;
  std::optional<TransportConfig> transport;
  Device a{"dev-a"}, b{"dev-b"};
  std::vector<Envelope> other;
};

TEST_F(DispatchTest, ListsWorkspacesAndTasks) {
  int64_t ws = 0, task = 0;
  {
    auto c = st->db->lock();
    ws = store::upsert_workspace(*c, "proj", "/tmp/proj", true).id;
    task = store::insert_task(*c, ws, "first", store::Model::kOpus, store::Effort::kHigh,
                              store::PermissionMode::kDefault, store::CliKind::kClaude, std::nullopt, std::nullopt)
               .id;
  }
  auto w = ask(a, R"({"t":"list_workspaces","request_id":"r1"})");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["m"], "reply");
  EXPECT_EQ(w[0]["requestId"], "r1");
  EXPECT_EQ(w[0]["ok"], true);
  EXPECT_EQ(w[0]["data"]["workspaces"].back(), (Json{{"id", ws}, {"name", "proj"}, {"path", "/tmp/proj"}, {"gitDetected", true}}));

  auto t = ask(a, R"({"t":"list_tasks","request_id":"r2","workspace_id":)" + std::to_string(ws) + "}");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["data"]["workspaceId"], ws);
  ASSERT_EQ(t[0]["data"]["tasks"].size(), 1u);
  const Json& s = t[0]["data"]["tasks"][0];
  EXPECT_EQ(s.size(), 33u);
  EXPECT_EQ(s["id"], task);
  EXPECT_EQ(s["title"], "first");
  EXPECT_EQ(s["cliKind"], "claude");
  EXPECT_TRUE(s["qoderContextWindow"].is_null());
  EXPECT_FALSE(s.contains("claudeSessionId"));

  auto none = ask(a, R"({"t":"list_tasks","request_id":"r3","workspace_id":999})");
  EXPECT_EQ(none[0]["data"], (Json{{"tasks", Json::array()}, {"workspaceId", 999}}));
  // An unreadable request gets nothing at all (it is acked by the channel, not answered).
  EXPECT_TRUE(ask(a, R"({"t":"list_tasks","request_id":"r4","workspace_id":"1"})").empty());
}

TEST_F(DispatchTest, AnUnboundDeviceIsRefusedWhateverItAsks) {
  mgr->unbind_device("dev-a");
  drain(a);
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {R"({"t":"list_tasks","request_id":"r","workspace_id":1})", R"({"error":"UNBOUND","m":"reply","ok":false,"requestId":"r"})"},
      {R"({"t":"user_text","text":"x","client_ref":"c7","task_id":1})", R"({"error":"UNBOUND","m":"reply","ok":false,"requestId":"c7"})"},
      {R"({"t":"user_text","text":"x","task_id":1})", R"({"m":"revoked"})"},
      {R"({"t":"close_task","task_id":1})", R"({"m":"revoked"})"},
      {R"({"t":"interrupt_task","task_id":1})", R"({"m":"revoked"})"},
      {R"({"t":"open_task","request_id":"o","task_id":1,"limit":5})", R"({"error":"UNBOUND","m":"reply","ok":false,"requestId":"o"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto out = ask(a, c.request);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dump(), c.want);
  }
  EXPECT_TRUE(mgr->task_subscribers(1).empty()) << "a refused request subscribes nothing";
}

TEST_F(DispatchTest, SubscriptionsAndTheFanOut) {
  int64_t ws = 0, task = 0;
  {
    auto c = st->db->lock();
    ws = store::upsert_workspace(*c, "p", "/tmp/p", false).id;
    task = store::insert_task(*c, ws, "t", store::Model::kOpus, store::Effort::kHigh, store::PermissionMode::kDefault,
                              store::CliKind::kClaude, std::nullopt, std::nullopt)
               .id;
  }
  session::DisplayEvent ev = session::ev::SystemNote{"hello", std::nullopt};
  bridge_push_task_event(*mgr, task, ev);
  EXPECT_TRUE(drain(a).empty()) << "nobody has the task open";

  std::string open = R"({"t":"open_task","request_id":"o","task_id":)" + std::to_string(task) + R"(,"limit":5})";
  ask(a, open);
  ask(a, open);  // twice: still one subscriber
  mgr->on_envelope(b.next(R"({"t":"user_text","text":"hi","task_id":)" + std::to_string(task) + "}"));
  drain(a);
  other.clear();
  bridge_push_task_event(*mgr, task, ev);
  auto got = drain(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["m"], "event");
  EXPECT_EQ(got[0]["taskId"], task);
  EXPECT_EQ(got[0]["event"], session::display_event_to_value(ev));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(Json::parse(b.open(other[0]).value()), got[0]) << "the same text for both devices";

  // After A closes the task only B hears; a background change and an update reach B too.
  ask(a, R"({"t":"close_task","task_id":)" + std::to_string(task) + "}");
  other.clear();
  bridge_push_task_event(*mgr, task, ev);
  state::BgTaskEvent change;
  change.task_id = task;
  change.bg_task_id = "bg1";
  change.tool_use_id = "tu";
  change.kind = "local_bash";
  change.task_class = "task";
  change.description = "npm test";
  change.status = "running";
  bridge_push_bg_task_changed(*mgr, change);
  bridge_push_task_updated(*mgr, task);
  bridge_push_task_updated(*mgr, 12345);  // no row: nothing
  EXPECT_TRUE(drain(a).empty());
  ASSERT_EQ(other.size(), 3u);
  Json bg = Json::parse(b.open(other[1]).value());
  EXPECT_EQ(bg["event"].size(), 7u) << bg.dump();
  EXPECT_EQ(bg["event"]["kind"], "bg_task_changed");
  EXPECT_EQ(bg["event"]["taskType"], "local_bash");
  Json up = Json::parse(b.open(other[2]).value());
  EXPECT_EQ(up["m"], "task_updated");
  EXPECT_EQ(up["task"]["id"], task);

  // Unbinding B leaves no task entry behind.
  mgr->unbind_device("dev-b");
  EXPECT_TRUE(mgr->task_subscribers(task).empty());
}

TEST(BridgeMessages, RepliesAndRecordsAreSortedAndCompact) {
  EXPECT_EQ(bridge_reply_message("r", Json()), R"({"data":null,"m":"reply","ok":true,"requestId":"r"})");
  EXPECT_EQ(bridge_reply_message("r", ReplyError{"Io(\"x\")"}), R"j({"error":"Io(\"x\")","m":"reply","ok":false,"requestId":"r"})j");
  EXPECT_EQ(bridge_event_message(3, Json{{"kind", "x"}, {"b", 1}}), R"({"event":{"b":1,"kind":"x"},"m":"event","taskId":3})");
  store::Task t;
  t.id = 5;
  t.qoder_context_window = 200000;
  t.pi_thinking = store::PiThinkingLevel::kHigh;
  Json s = task_summary_from_task(t, testing::all_device_families());
  EXPECT_EQ(s.size(), 33u);
  EXPECT_EQ(s["qoderContextWindow"], 200000);
  EXPECT_EQ(s["piThinking"], "high");
  EXPECT_EQ(bridge_task_opened_message("c", s), bridge_task_opened_message("c", s));
  EXPECT_EQ(bridge_task_updated_message(s).rfind(R"({"m":"task_updated","task":{"archivedAt":null,)", 0), 0u);
  state::BgTaskEvent full;
  full.task_id = 1;
  full.port = 5173;
  full.summary = "s";
  full.output_file = "/o";
  full.name = "n";
  EXPECT_EQ(Json::parse(bridge_bg_task_changed_message(full))["event"].size(), 11u);
  auto back = bg_task_event_from_json(Json::parse(state::bg_task_event_json(full).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 5173);
  EXPECT_EQ(back->name, "n");
}

}  // namespace
}  // namespace tw::bridge
