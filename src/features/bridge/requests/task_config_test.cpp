#include "features/bridge/requests/task_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "features/bridge/test_support.h"
#include "store/providers.h"
#include "store/settings.h"
#include "store/task_family_config.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::bridge {
namespace {

using store::Task;

class TaskConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = testkit::open_state(data.path());
    auto c = st->db->lock();
    ws = store::upsert_workspace(*c, "proj", "/tmp/proj", true).id;
    Task t = store::insert_task(*c, ws, "t", store::Model::kOpus, store::Effort::kHigh, store::PermissionMode::kDefault,
                                store::CliKind::kClaude, std::string("prov"), std::string("m1"));
    id = t.id;
    store::set_qoder_effort(*c, id, store::QoderEffort::kHigh);
    store::set_qoder_context_window(*c, id, 100000);
    store::set_pi_config(*c, id, std::string("pp"), std::string("pm"), store::PiThinkingLevel::kLow);
    store::set_codex_model(*c, id, std::string("gpt"), std::nullopt, std::nullopt);
  }
  Task task() { return store::get_task(*st->db->lock(), id); }

  testkit::TempDir data{"tw-bridge-config"};
  std::shared_ptr<state::AppState> st;
  int64_t ws = 0, id = 0;
  const DeviceFamilies& families = testing::all_device_families();
};

TEST_F(TaskConfigTest, PatchGroupsAndFallbacks) {
  struct Case {
    const char* name;
    const char* patch;
    std::function<void(const Task& before, const Task& after)> check;
    bool remembers = true;  // the new-task default follows the task
  };
  const Case cases[] = {
      {"only the permission mode", R"({"permissionMode":"plan"})",
       [](const Task& b, const Task& a) {
         EXPECT_EQ(a.permission_mode, store::PermissionMode::kPlan);
         EXPECT_EQ(a.model, b.model);
         EXPECT_EQ(a.effort, b.effort);
         EXPECT_EQ(a.provider_id, b.provider_id);
         EXPECT_EQ(a.provider_model, b.provider_model);
         EXPECT_EQ(a.cli_kind, b.cli_kind);
       },
       true},
      {"an unknown family changes nothing", R"({"cliKind":"emacs"})",
       [](const Task& b, const Task& a) {
         EXPECT_EQ(a.cli_kind, b.cli_kind);
         EXPECT_EQ(a.permission_mode, b.permission_mode);
         EXPECT_EQ(a.provider_id, b.provider_id);
       },
       true},
      {"a family and the one-key enum form", R"({"cliKind":{"codex":null},"model":{"sonnet":null}})",
       [](const Task&, const Task& a) {
         EXPECT_EQ(a.cli_kind, store::CliKind::kCodex);
         EXPECT_EQ(a.model, store::Model::kSonnet);
       },
       true},
      {"a null provider clears it", R"({"providerId":null})",
       [](const Task& b, const Task& a) {
         EXPECT_EQ(a.provider_id, std::nullopt);
         EXPECT_EQ(a.provider_model, b.provider_model);
       }},
      {"an unreadable Qoder effort keeps it", R"({"qoderEffort":null})",
       [](const Task&, const Task& a) { EXPECT_EQ(a.qoder_effort, store::QoderEffort::kHigh); }, true},
      {"a null Pi thinking level clears it", R"({"piThinking":null})",
       [](const Task&, const Task& a) {
         EXPECT_EQ(a.pi_thinking, std::nullopt);
         EXPECT_EQ(a.pi_model, "pm");
       },
       true},
      {"a negative context window clears it", R"({"qoderContextWindow":-1})",
       [](const Task&, const Task& a) { EXPECT_EQ(a.qoder_context_window, std::nullopt); }},
      {"a fractional context window clears it", R"({"qoderContextWindow":1.5})",
       [](const Task&, const Task& a) { EXPECT_EQ(a.qoder_context_window, std::nullopt); }},
      {"a text context window clears it", R"({"qoderContextWindow":"8"})",
       [](const Task&, const Task& a) { EXPECT_EQ(a.qoder_context_window, std::nullopt); }},
      {"a context window past the column clears it", R"({"qoderContextWindow":18446744073709551615})",
       [](const Task&, const Task& a) { EXPECT_EQ(a.qoder_context_window, std::nullopt); }},
      {"a context window", R"({"qoderContextWindow":200000})",
       [](const Task&, const Task& a) { EXPECT_EQ(a.qoder_context_window, 200000u); }, true},
      {"Codex settings alone", R"({"codexEffort":"high"})",
       [](const Task& b, const Task& a) {
         EXPECT_EQ(a.codex_effort, store::CodexEffort::kHigh);
         EXPECT_EQ(a.codex_approval, b.codex_approval);
         EXPECT_EQ(a.codex_model, "gpt");
       },
       true},
      {"a Codex model keeps what the patch leaves out", R"({"codexProviderId":"cp"})",
       [](const Task&, const Task& a) {
         EXPECT_EQ(a.codex_model, "gpt");
         EXPECT_EQ(a.codex_provider_id, "cp");
       },
       true},
      {"OpenCode permission and effort", R"({"opencodePermission":"ask","opencodeEffort":"bogus"})",
       [](const Task& b, const Task& a) {
         EXPECT_EQ(a.opencode_permission, "ask");
         EXPECT_EQ(a.opencode_effort, b.opencode_effort);
       },
       true},
      {"Kimi Code: a string sets, anything else clears", R"({"kimiMode":"plan","kimiModel":3})",
       [](const Task&, const Task& a) {
         EXPECT_EQ(a.kimi_mode, "plan");
         EXPECT_EQ(a.kimi_model, std::nullopt);
         EXPECT_EQ(a.kimi_thinking, std::nullopt);
       },
       true},
      {"Pi both together", R"({"piProvider":"p2","piModel":"m2","piThinking":"high"})",
       [](const Task&, const Task& a) {
         EXPECT_EQ(a.pi_provider, "p2");
         EXPECT_EQ(a.pi_model, "m2");
         EXPECT_EQ(a.pi_thinking, store::PiThinkingLevel::kHigh);
       },
       true},
      {"no key of the table", R"({"hermesModel":"h","dshModel":"d","opencodeAgent":"x"})",
       [](const Task& b, const Task& a) { EXPECT_EQ(store::task_to_json(a), store::task_to_json(b)); },
       false},
      {"the empty object", "{}",
       [](const Task& b, const Task& a) { EXPECT_EQ(store::task_to_json(a), store::task_to_json(b)); },
       false},
      {"not an object", "[1,2]",
       [](const Task& b, const Task& a) { EXPECT_EQ(store::task_to_json(a), store::task_to_json(b)); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh task and default for every case
    auto conn = st->db->lock();
    store::set_setting(*conn, "new_task_config", store::new_task_config_to_json(store::NewTaskConfig{}));
    Task before = store::get_task(*conn, id);
    Task after = bridge_config_from_phone(*conn, id, Json::parse(c.patch), families);
    c.check(before, after);
    EXPECT_EQ(store::task_to_json(after), store::task_to_json(store::get_task(*conn, id)));
    store::NewTaskConfig remembered = store::get_new_task_config(*conn);
    if (c.remembers) {
      EXPECT_EQ(remembered.model, after.model);
      EXPECT_EQ(remembered.permission_mode, after.permission_mode);
      EXPECT_EQ(remembered.codex_effort, after.codex_effort);
      EXPECT_EQ(remembered.qoder_context_window, after.qoder_context_window);
    } else {
      EXPECT_EQ(remembered, store::NewTaskConfig{});
    }
  }
}

// The store refuses a Pi provider without a model; every group before it goes back too.
TEST_F(TaskConfigTest, AFailingGroupRollsTheWholePatchBack) {
  auto conn = st->db->lock();
  store::set_pi_config(*conn, id, std::nullopt, std::nullopt, std::nullopt);
  Task before = store::get_task(*conn, id);
  std::string default_before = store::new_task_config_to_json(store::get_new_task_config(*conn));
  try {
    bridge_config_from_phone(*conn, id, Json::parse(R"({"permissionMode":"plan","kimiMode":"x","piProvider":"p"})"),
                             families);
    FAIL() << "the patch was taken";
  } catch (const AppError& e) {
    EXPECT_EQ(e.diagnostic(), R"(Invalid("Pi provider 与 model 必须同时设置或同时清空"))");
  }
  EXPECT_EQ(store::task_to_json(store::get_task(*conn, id)), store::task_to_json(before));
  EXPECT_EQ(store::new_task_config_to_json(store::get_new_task_config(*conn)), default_before);
  // The connection is usable afterwards.
  EXPECT_EQ(bridge_config_from_phone(*conn, id, Json::parse(R"({"kimiMode":"x"})"), families).kimi_mode, "x");
  EXPECT_THROW(bridge_config_from_phone(*conn, 999999, Json::object(), families), AppError);
}

TEST_F(TaskConfigTest, OptionsAnswer) {
  auto conn = st->db->lock();
  for (const auto& p : store::load_model_providers(*conn)) {
    if (p.kind == store::ModelProviderKind::kCustom) store::delete_model_provider(*conn, p.id);
  }
  auto made = store::create_model_provider(*conn, "Mine");
  store::ModelProviderEdit edit;
  edit.id = made.id;
  edit.name = "Mine";
  edit.anthropic_base_url = "   ";
  edit.openai_base_url = " https://x.test/v1 ";
  edit.api_key = "sk-secret";
  edit.models = {"a", "b"};
  store::update_model_provider(*conn, edit);

  store::set_setting(*conn, "new_task_config", "not json");
  Json o = bridge_config_to_phone(*conn, families);
  ASSERT_EQ(o.size(), 2u);
  const Json& d = o["newTaskDefault"];
  EXPECT_EQ(d.size(), 26u);
  EXPECT_EQ(d["model"], "opus");
  EXPECT_EQ(d["effort"], "max");
  EXPECT_EQ(d["permissionMode"], "bypassPermissions");
  EXPECT_EQ(d["codexApproval"], "auto");
  EXPECT_TRUE(d["qoderEffort"].is_null());
  EXPECT_TRUE(d["piThinking"].is_null());
  EXPECT_FALSE(d.contains("hermesModel"));
  EXPECT_FALSE(d.contains("dshPreset"));

  const Json* mine = nullptr;
  for (const auto& p : o["providers"]) {
    EXPECT_EQ(p.size(), 7u);
    if (p["id"] == made.id) mine = &p;
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(*mine, (Json{{"id", made.id}, {"name", "Mine"}, {"kind", "custom"}, {"enabled", made.enabled},
                         {"hasAnthropic", false}, {"hasOpenai", true}, {"models", {"a", "b"}}}));
  EXPECT_EQ(o.dump().find("sk-secret"), std::string::npos);
  EXPECT_EQ(o.dump().find("x.test"), std::string::npos);
}

// The new task takes its own family's settings from the configuration (the store's rule).
TEST_F(TaskConfigTest, NewTaskOverridesLayOverTheDefault) {
  auto conn = st->db->lock();
  store::NewTaskConfig def;
  def.cli_kind = store::CliKind::kCodex;
  def.codex_model = "kept";
  def.qoder_context_window = 5;
  store::set_new_task_config(*conn, def);
  auto make = [&](const char* overrides) {
    return bridge_new_task_config(*conn, ws, "from phone", Json::parse(overrides), families);
  };

  Task t = make(R"({"model":"sonnet","codexModel":null,"dshModel":"dm","effort":"nope","hermesModel":7})");
  EXPECT_EQ(t.title, "from phone");
  EXPECT_EQ(t.cli_kind, store::CliKind::kCodex);
  EXPECT_EQ(t.model, store::Model::kSonnet);
  EXPECT_EQ(t.effort, def.effort);
  EXPECT_EQ(t.codex_model, "kept");

  EXPECT_EQ(make(R"({"cliKind":"dsh","dshModel":"dm","dshPreset":7})").dsh_model, "dm");
  EXPECT_EQ(make(R"({"cliKind":"qoder","qoderContextWindow":-3})").qoder_context_window, 5u);
  EXPECT_EQ(make(R"({"cliKind":"qoder","qoderContextWindow":9000})").qoder_context_window, 9000u);
  Task pi = make(R"({"cliKind":{"pi":null},"piProvider":"pp","piModel":"pm","piThinking":"max"})");
  EXPECT_EQ(pi.cli_kind, store::CliKind::kPi);
  EXPECT_EQ(pi.pi_provider, "pp");
  EXPECT_EQ(pi.pi_thinking, store::PiThinkingLevel::kMax);

  Task plain = bridge_new_task_config(*conn, ws, "plain", std::nullopt, families);
  EXPECT_EQ(plain.model, def.model);
  EXPECT_EQ(plain.codex_model, "kept");
  EXPECT_THROW(bridge_new_task_config(*conn, 424242, "nowhere", std::nullopt, families), AppError);
}

}  // namespace
}  // namespace tw::bridge
