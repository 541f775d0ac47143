#include <boost/asio/steady_timer.hpp>

#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "drivers/pi/pi.h"
#include "store/task_family_config.h"
#include "support/idle_driver.h"
#include "tasks/settings/test_support.h"

namespace tw::config_cmds::testing {
namespace {

using store::CliKind;

// The Pi agent itself (its checks run), recording each written change handed to it
// instead of carrying it to a process: "pi <id> <before> -> <after>", each side as
// family/permission/provider/model/thinking.
class RecordingPiAgent : public pi::PiAgent {
 public:
  explicit RecordingPiAgent(HookLog& log) : log_(log) {}
  asio::awaitable<void> apply_settings_change(dispatch::App&, state::AppState&, driver::TaskRef task,
                                              store::Task before, store::Task after) override {
    log_.add("pi " + std::to_string(task.task_id) + " " + describe(before) + " -> " + describe(after));
    co_return;
  }

 private:
  static std::string describe(const store::Task& t) {
    return std::string(store::to_wire(t.cli_kind)) + "/" + std::string(store::to_wire(t.permission_mode)) + "/" +
           t.pi_provider.value_or("-") + "/" + t.pi_model.value_or("-") + "/" +
           (t.pi_thinking ? std::string(store::to_wire(*t.pi_thinking)) : "-");
  }
  HookLog& log_;
};

class TaskSettingsTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ws_ = workspace();
  }
  Json config_args(int64_t id, std::string model, std::string effort, std::string mode,
                   Json kind = nullptr, Json pid = nullptr, Json pmodel = nullptr) {
    return {{"taskId", id},     {"model", model}, {"effort", effort}, {"permissionMode", mode},
            {"cliKind", kind},  {"providerId", pid}, {"providerModel", pmodel}};
  }
  int64_t ws_ = 0;
};

TEST_F(TaskSettingsTest, UpdateTaskConfigWritesRemembersAndEndsTuiOnlyOnChange) {
  int64_t id = task(ws_);
  Json t = ok("update_task_config", config_args(id, "sonnet", "high", "default", nullptr, "p1", "m1"));
  EXPECT_EQ(t["model"], "sonnet");
  EXPECT_EQ(t["provider_id"], "p1");
  EXPECT_EQ(t["cli_kind"], "claude");
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"tui " + std::to_string(id),
                                                   "bridge " + std::to_string(id)}));
  {
    auto g = db_->lock();
    auto def = store::get_new_task_config(*g);
    EXPECT_EQ(def.model, store::Model::kSonnet);
    EXPECT_EQ(def.provider_model, "m1");
  }
  // The same values again: nothing ends, the bridge still hears.
  ok("update_task_config", config_args(id, "sonnet", "high", "default", nullptr, "p1", "m1"));
  EXPECT_EQ(log_.take(), std::vector<std::string>{"bridge " + std::to_string(id)});
  // Absent provider pair clears it: a launch change for a Claude Code task.
  t = ok("update_task_config", config_args(id, "sonnet", "high", "default"));
  EXPECT_TRUE(t["provider_id"].is_null());
  EXPECT_EQ(log_.take().size(), 2u);
  // An empty provider model differs from an absent one, and is stored as empty text.
  t = ok("update_task_config", config_args(id, "sonnet", "high", "default", nullptr, nullptr, ""));
  EXPECT_EQ(t["provider_model"], "");
  EXPECT_EQ(log_.take().size(), 2u);
}

TEST_F(TaskSettingsTest, UpdateTaskConfigRefusals) {
  int64_t id = task(ws_);
  EXPECT_EQ(err("update_task_config", config_args(99, "opus", "high", "default")),
            "not found: task 99");
  std::string bad = err("update_task_config", config_args(id, "gpt", "high", "default"));
  EXPECT_NE(bad.find("invalid args `model` for command `update_task_config`"), std::string::npos) << bad;
  EXPECT_NE(bad.find("unknown variant `gpt`"), std::string::npos) << bad;
  bad = err("update_task_config", config_args(id, "opus", "high", "default", "cursor"));
  EXPECT_NE(bad.find("`cliKind`"), std::string::npos) << bad;
  bad = err("update_task_config", {{"taskId", id}, {"model", "opus"}, {"effort", "high"}});
  EXPECT_NE(bad.find("missing required key permissionMode"), std::string::npos) << bad;
  EXPECT_TRUE(log_.take().empty());
  EXPECT_EQ(get(id).model, store::Model::kOpus);
}

// The written change reaches the driver of the family the task had (and has): the Pi
// agent decides what its process needs.
TEST_F(TaskSettingsTest, UpdateTaskConfigHandsTheChangeToTheFamilysDriver) {
  driver::registry(app_).add(CliKind::kPi, std::make_shared<RecordingPiAgent>(log_));
  int64_t pi = task(ws_, CliKind::kPi);
  const std::string n = std::to_string(pi);
  ok("update_task_config", config_args(pi, "sonnet", "low", "default"));
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"pi " + n + " pi/default/-/-/- -> pi/default/-/-/-", "bridge " + n}))
      << "Pi has no launch settings to compare";
  ok("update_task_config", config_args(pi, "sonnet", "low", "plan"));
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"pi " + n + " pi/default/-/-/- -> pi/plan/-/-/-", "bridge " + n}));
  ok("update_task_config", config_args(pi, "sonnet", "low", "plan", "claude"));
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"tui " + n, "pi " + n + " pi/plan/-/-/- -> claude/plan/-/-/-",
                                                   "bridge " + n}))
      << "family change ends the TUI mode, and the family left hears of it";
  // Another family's task never reaches the Pi agent.
  int64_t claude = task(ws_);
  const std::string c = std::to_string(claude);
  ok("update_task_config", config_args(claude, "sonnet", "low", "plan"));
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"tui " + c, "bridge " + c}));
}

TEST_F(TaskSettingsTest, FamilySettersTable) {
  int64_t claude = task(ws_);
  int64_t qoder = task(ws_, CliKind::kQoder);
  int64_t codex = task(ws_, CliKind::kCodex);
  struct Case {
    const char* name;
    const char* command;
    int64_t task;
    Json args;
    const char* column;
    Json want;
    bool ends_tui;
  };
  const Case cases[] = {
      {"codex model on codex task", "update_task_codex_model", codex,
       {{"model", "gpt-5"}, {"providerId", "p"}, {"providerModel", "gpt-5"}}, "codex_provider_id", "p", true},
      {"codex model on claude task keeps its TUI", "update_task_codex_model", claude,
       {{"model", "gpt-5"}}, "codex_model", "gpt-5", false},
      {"codex model all null", "update_task_codex_model", codex, Json::object(), "codex_model", nullptr, true},
      {"codex config", "update_task_codex_config", codex, {{"effort", "high"}, {"approval", "fullAccess"}},
       "codex_approval", "fullAccess", true},
      {"opencode model", "update_task_opencode_model", claude,
       {{"model", "p/m"}, {"providerId", "p"}, {"providerModel", "m"}}, "opencode_model", "p/m", false},
      {"opencode effort", "update_task_opencode_effort", claude, {{"effort", "xhigh"}}, "opencode_effort", "xhigh", false},
      {"qoder model", "set_task_qoder_model", qoder, {{"model", "q-ultimate"}}, "qoder_model", "q-ultimate", true},
      {"qoder effort never compared", "set_task_qoder_effort", qoder, {{"effort", "max"}}, "qoder_effort", "max", false},
      {"qoder permission accepts plan", "set_task_qoder_permission", qoder, {{"permission", "plan"}},
       "qoder_permission", "plan", false},
      {"qoder context window", "set_task_qoder_context_window", qoder, {{"contextWindow", 409600}},
       "qoder_context_window", 409600, true},
      {"qoder context window zero", "set_task_qoder_context_window", qoder, {{"contextWindow", 0}},
       "qoder_context_window", 0, true},
      {"qoder context window same value", "set_task_qoder_context_window", qoder, {{"contextWindow", 0}},
       "qoder_context_window", 0, false},
      {"qoder context window cleared", "set_task_qoder_context_window", qoder, {{"contextWindow", nullptr}},
       "qoder_context_window", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.args;
    args["taskId"] = c.task;
    Json t = ok(c.command, args);
    EXPECT_EQ(t[c.column], c.want);
    auto calls = log_.take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "bridge " + std::to_string(c.task));
    bool tui = std::find(calls.begin(), calls.end(), "tui " + std::to_string(c.task)) != calls.end();
    EXPECT_EQ(tui, c.ends_tui);
  }
}

TEST_F(TaskSettingsTest, FamilySetterRefusals) {
  int64_t id = task(ws_, CliKind::kQoder);
  struct Case {
    const char* command;
    Json args;
    const char* needle;
  };
  const Case cases[] = {
      {"set_task_qoder_context_window", {{"taskId", id}, {"contextWindow", -1}}, "invalid value: integer `-1`"},
      {"set_task_qoder_context_window", {{"taskId", id}, {"contextWindow", 1.5}}, "invalid type: floating point `1.5`"},
      {"set_task_qoder_effort", {{"taskId", id}, {"effort", "Max"}}, "unknown variant `Max`"},
      {"set_task_qoder_permission", {{"taskId", id}}, "missing required key permission"},
      {"update_task_codex_config", {{"taskId", id}, {"effort", "high"}, {"approval", "ask"}}, "`approval`"},
      {"update_task_opencode_effort", {{"taskId", id}, {"effort", 3}}, "invalid type: integer `3`"},
      {"set_task_qoder_model", {{"taskId", 77}, {"model", "x"}}, "not found: task 77"},
      {"update_task_codex_model", {{"taskId", 77}}, "not found: task 77"},
      {"set_task_qoder_effort", {{"taskId", 77}, {"effort", "low"}}, "not found: task 77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    std::string e = err(c.command, c.args);
    EXPECT_NE(e.find(c.needle), std::string::npos) << e;
  }
  EXPECT_TRUE(log_.take().empty()) << "no bridge push after a failure";
  auto g = db_->lock();
  EXPECT_FALSE(store::get_setting(*g, "new_task_config").has_value());
}

TEST_F(TaskSettingsTest, OpencodePermissionDropsSessionOnlyWhenChanged) {
  int64_t id = task(ws_, CliKind::kOpencode);
  struct Step {
    Json permission;
    const char* session_before;
    Json session_after;
  };
  const Step steps[] = {{"auto", "s1", ""}, {"auto", "s2", "s2"}, {"ask", "s3", ""},
                        {nullptr, "s4", ""}, {nullptr, "s5", "s5"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.permission.dump() + " " + s.session_before);
    {
      auto g = db_->lock();
      store::set_opencode_session_id(*g, id, s.session_before);
    }
    Json t = ok("update_task_opencode_permission", {{"taskId", id}, {"permission", s.permission}});
    EXPECT_EQ(t["opencode_permission"], s.permission);
    EXPECT_EQ(t["opencode_session_id"], s.session_after);
  }
}

// ---- Kimi Code and Hermes: the live session is their driver's

// Logs what the family's driver is handed: "given <id> <setting> <old>→<new>" for a
// setting given again, "change <id>" and each changed column for a change.
class LiveSessionDriver : public driver::testing::IdleDriver {
 public:
  explicit LiveSessionDriver(HookLog& log) : log_(log) {}
  asio::awaitable<void> apply_settings_change(dispatch::App&, state::AppState&, driver::TaskRef task,
                                              store::Task before, store::Task after) override {
    Json b = Json::parse(store::task_to_json(before)), a = Json::parse(store::task_to_json(after));
    std::string line = "change " + std::to_string(task.task_id);
    for (auto& [key, value] : a.items())
      if (key != "updated_at" && b[key] != value) line += " " + key + "=" + value.dump();
    log_.add(line);
    co_return;
  }
  asio::awaitable<void> apply_setting_given(dispatch::App&, state::AppState&, driver::TaskRef task,
                                            std::string setting, store::Task before, store::Task after) override {
    log_.add("given " + std::to_string(task.task_id) + " " + setting + " " +
             Json::parse(store::task_to_json(before))[setting].dump() + "→" +
             Json::parse(store::task_to_json(after))[setting].dump());
    co_return;
  }
  asio::awaitable<std::optional<Json>> live_config_options(dispatch::App&, driver::TaskRef task) override {
    if (task.task_id != live_task) co_return std::nullopt;
    co_return options;
  }
  int64_t live_task = 0;
  Json options;

 private:
  HookLog& log_;
};

class AcpSettingsTest : public TaskSettingsTest {
 protected:
  void SetUp() override {
    TaskSettingsTest::SetUp();
    driver::registry(app_).add(CliKind::kKimi, live_);
    driver::registry(app_).add(CliKind::kHermes, live_);
  }
  std::shared_ptr<LiveSessionDriver> live_ = std::make_shared<LiveSessionDriver>(log_);
};

TEST_F(AcpSettingsTest, KimiModelIsNormalisedThenGivenToTheDriver) {
  int64_t id = task(ws_, CliKind::kKimi);
  std::string n = std::to_string(id);
  struct Case {
    const char* name;
    Json model;
    Json stored;
    std::string handed;
    bool ends_tui;
  };
  const std::vector<Case> cases = {
      {"bare name normalised", "k3", "kimi-code/k3", "null→\"kimi-code/k3\"", true},
      {"the same model again", "kimi-code/k3", "kimi-code/k3", "\"kimi-code/k3\"→\"kimi-code/k3\"", false},
      {"a provider reference as it is", "provider:p1:m", "provider:p1:m", "\"kimi-code/k3\"→\"provider:p1:m\"", true},
      {"cleared", nullptr, nullptr, "\"provider:p1:m\"→null", true},
      {"empty text as it is", "", "", "null→\"\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json t = ok("update_task_kimi_model", {{"taskId", id}, {"model", c.model}});
    EXPECT_EQ(t["kimi_model"], c.stored);
    std::vector<std::string> calls = {"given " + n + " kimi_model " + c.handed};
    if (c.ends_tui) calls.push_back("tui " + n);
    calls.push_back("bridge " + n);
    EXPECT_EQ(log_.take(), calls);
  }
}

TEST_F(AcpSettingsTest, KimiModeIsGivenEachTimeThinkingIsHandedAsAChange) {
  int64_t id = task(ws_, CliKind::kKimi);
  std::string n = std::to_string(id);
  ok("update_task_kimi_mode", {{"taskId", id}, {"mode", "plan"}});
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"given " + n + " kimi_mode null→\"plan\"", "bridge " + n}));
  ok("update_task_kimi_mode", {{"taskId", id}, {"mode", "plan"}});
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"given " + n + " kimi_mode \"plan\"→\"plan\"", "bridge " + n}));
  Json t = ok("update_task_kimi_mode", {{"taskId", id}, {"mode", nullptr}});
  EXPECT_TRUE(t["kimi_mode"].is_null());
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"given " + n + " kimi_mode \"plan\"→null", "bridge " + n}));

  ok("update_task_kimi_thinking", {{"taskId", id}, {"thinking", "high"}});
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"change " + n + " kimi_thinking=\"high\"", "tui " + n, "bridge " + n}));
  ok("update_task_kimi_thinking", {{"taskId", id}, {"thinking", "high"}});
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"change " + n, "bridge " + n})) << "same level: no launch change";

  EXPECT_EQ(err("update_task_kimi_thinking", {{"taskId", 555}, {"thinking", "x"}}), "not found: task 555");
  EXPECT_EQ(err("update_task_kimi_mode", {{"taskId", 555}, {"mode", "x"}}), "not found: task 555");
  EXPECT_TRUE(log_.take().empty());
}

TEST_F(AcpSettingsTest, KimiConfigOptionsFromTheLiveSession) {
  int64_t id = task(ws_, CliKind::kKimi);
  EXPECT_TRUE(ok("get_kimi_config_options", {{"taskId", id}}).is_null());
  live_->live_task = id;
  live_->options = Json::array({{{"id", "model"}, {"options", Json::array()}}});
  EXPECT_EQ(ok("get_kimi_config_options", {{"taskId", id}}), live_->options);
  EXPECT_TRUE(ok("get_kimi_config_options", {{"taskId", id + 1}}).is_null());
}

TEST_F(AcpSettingsTest, HermesModelIsStoredThenGivenToTheDriver) {
  int64_t id = task(ws_, CliKind::kHermes);
  std::string n = std::to_string(id);
  Json t = ok("set_task_hermes_model", {{"taskId", id}, {"model", "p1/gpt"}, {"providerId", "p1"}, {"providerModel", "gpt"}});
  EXPECT_EQ(t["hermes_model"], "p1/gpt");
  EXPECT_EQ(t["hermes_provider_model"], "gpt");
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"given " + n + " hermes_model null→\"p1/gpt\"", "bridge " + n}));
  ok("set_task_hermes_model", {{"taskId", id}, {"model", "p1/gpt"}, {"providerId", "p1"}, {"providerModel", "gpt"}});
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"given " + n + " hermes_model \"p1/gpt\"→\"p1/gpt\"", "bridge " + n}));
  EXPECT_EQ(err("set_task_hermes_model", {{"taskId", 4242}}), "not found: task 4242");
  EXPECT_TRUE(log_.take().empty());
}

// ---- Pi

class PiTest : public TaskSettingsTest {
 protected:
  void SetUp() override {
    TaskSettingsTest::SetUp();
    driver::registry(app_).add(CliKind::kPi, std::make_shared<RecordingPiAgent>(log_));
    sql("INSERT INTO model_providers(id, kind, name, api_key, models, enabled, created_at, "
        "openai_base_url) VALUES "
        "('good','custom','Good','sealed:sk-1','[\"m1\",\"m2\"]',1,'2024','https://x'),"
        "('other','custom','Other','sealed:sk-2','[\"m1\"]',1,'2024','https://y'),"
        "('oauth','oauth','OAuth','sealed:sk','[\"m1\"]',1,'2024','https://x'),"
        "('off','custom','Off','sealed:sk','[\"m1\"]',0,'2024','https://x'),"
        "('nokey','custom','NoKey','sealed:  ','[\"m1\"]',1,'2024','https://x'),"
        "('nourl','custom','NoUrl','sealed:sk','[\"m1\"]',1,'2024',' ')");
  }
};

TEST_F(PiTest, RefusalsInOrderAndNothingWritten) {
  int64_t id = task(ws_, CliKind::kPi);
  struct Case {
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"taskId", 999}, {"provider", "good"}, {"model", "m1"}}, "not found: task 999"},
      {{{"taskId", id}, {"provider", "good"}}, "invalid input: Pi 供应商与模型必须同时设置或同时清空"},
      {{{"taskId", id}, {"model", "m1"}}, "invalid input: Pi 供应商与模型必须同时设置或同时清空"},
      {{{"taskId", id}, {"provider", "ghost"}, {"model", "m1"}}, "not found: model provider ghost"},
      {{{"taskId", id}, {"provider", "oauth"}, {"model", "m1"}},
       "invalid input: Pi 不能使用 OAuth 原生项「OAuth」，请选择供应商设置中的 API Key 供应商"},
      {{{"taskId", id}, {"provider", "off"}, {"model", "m1"}}, "invalid input: Pi 供应商「Off」尚未启用"},
      {{{"taskId", id}, {"provider", "nokey"}, {"model", "m1"}}, "invalid input: Pi 供应商「NoKey」尚未配置 API Key"},
      {{{"taskId", id}, {"provider", "good"}, {"model", "m9"}},
       "invalid input: 模型「m9」不在 TarnWheel 供应商「Good」的模型清单中"},
      {{{"taskId", id}, {"provider", "nourl"}, {"model", "m1"}},
       "invalid input: Pi 供应商「NoUrl」尚未配置 Responses、Chat Completions 或 Anthropic 接口地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(err("set_task_pi_config", c.args), c.want);
  }
  std::string bad = err("set_task_pi_config", {{"taskId", id}, {"thinking", "huge"}});
  EXPECT_NE(bad.find("`thinking`"), std::string::npos);
  EXPECT_FALSE(get(id).pi_provider.has_value());
  EXPECT_TRUE(log_.take().empty());
}

// Each write is handed to the Pi agent with the row before and after it, then paired
// devices hear; what the live process makes of it is the agent's.
TEST_F(PiTest, WrittenChangesAreHandedToThePiAgent) {
  int64_t id = task(ws_, CliKind::kPi);
  std::string n = std::to_string(id);
  Json t = ok("set_task_pi_config", {{"taskId", id}, {"provider", "good"}, {"model", "m1"}, {"thinking", "low"}});
  EXPECT_EQ(t["pi_provider"], "good");
  EXPECT_EQ(t["pi_thinking"], "low");
  EXPECT_EQ(log_.take(),
            (std::vector<std::string>{"pi " + n + " pi/default/-/-/- -> pi/default/good/m1/low", "bridge " + n}));
  ok("set_task_pi_config", {{"taskId", id}, {"provider", "good"}, {"model", "m2"}, {"thinking", "high"}});
  EXPECT_EQ(log_.take(), (std::vector<std::string>{
                             "pi " + n + " pi/default/good/m1/low -> pi/default/good/m2/high", "bridge " + n}));
  t = ok("set_task_pi_config", {{"taskId", id}, {"thinking", "off"}});
  EXPECT_TRUE(t["pi_model"].is_null());
  EXPECT_EQ(log_.take(),
            (std::vector<std::string>{"pi " + n + " pi/default/good/m2/high -> pi/default/-/-/off", "bridge " + n}));
  auto g = db_->lock();
  EXPECT_EQ(store::get_new_task_config(*g).pi_thinking, store::PiThinkingLevel::kOff);
}

TEST(TaskConfigChanged, ComparesOnlyTheFamilysLaunchSettings) {
  using store::Task;
  testkit::NullSink sink;
  testkit::CommandRunner runner{sink};
  register_family_settings(runner.app());
  struct Case {
    const char* name;
    CliKind kind;
    std::function<void(Task&)> change;
    bool changed;
  };
  const Case cases[] = {
      {"claude provider model", CliKind::kClaude, [](Task& t) { t.provider_model = "x"; }, true},
      {"claude codex column", CliKind::kClaude, [](Task& t) { t.codex_model = "x"; }, false},
      {"codex effort", CliKind::kCodex, [](Task& t) { t.codex_effort = store::CodexEffort::kHigh; }, true},
      {"codex claude model", CliKind::kCodex, [](Task& t) { t.model = store::Model::kHaiku; }, false},
      {"opencode effort not launch", CliKind::kOpencode, [](Task& t) { t.opencode_effort = store::OpencodeEffort::kHigh; }, false},
      {"opencode provider", CliKind::kOpencode, [](Task& t) { t.opencode_provider_id = "p"; }, true},
      {"kimi mode not launch", CliKind::kKimi, [](Task& t) { t.kimi_mode = "plan"; }, false},
      {"kimi thinking", CliKind::kKimi, [](Task& t) { t.kimi_thinking = "high"; }, true},
      {"qoder effort not launch", CliKind::kQoder, [](Task& t) { t.qoder_effort = store::QoderEffort::kMax; }, false},
      {"qoder window", CliKind::kQoder, [](Task& t) { t.qoder_context_window = 1; }, true},
      {"pi anything", CliKind::kPi, [](Task& t) { t.pi_model = "m"; t.model = store::Model::kHaiku; }, false},
      {"family", CliKind::kDsh, [](Task& t) { t.cli_kind = CliKind::kClaude; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task a;
    a.cli_kind = c.kind;
    Task b = a;
    c.change(b);
    EXPECT_EQ(task_config_changed(runner.app(), a, b), c.changed);
    EXPECT_FALSE(task_config_changed(runner.app(), a, a));
  }
}

}  // namespace
}  // namespace tw::config_cmds::testing
