// Kimi Code's agent on the ACP driver, as set-up installs it, against the fake ACP agent
// of tests/fakes/acp: its mode, model and thinking level carried to its live session, and
// its history read from the session's wire logs.
#include <gtest/gtest.h>

#include "drivers/acp/test_fixture.h"
#include "drivers/kimi/kimi.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::kimi {
namespace {

using store::CliKind;

class KimiAgentTest : public acp::testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    install(app(), [] { return true; });
    agent_ = driver::find_driver(app(), CliKind::kKimi);
  }
};

TEST_F(KimiAgentTest, InstalledOnTheDriverItFinds) {
  ASSERT_NE(std::dynamic_pointer_cast<KimiAgent>(agent_), nullptr);
  EXPECT_EQ(app().try_state<acp::AcpDriver>(), agents_) << "install keeps the live processes' owner it finds";
}

TEST_F(KimiAgentTest, KimiModelGoesToTheLiveSessionOrRestarts) {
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
      send("closein");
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

TEST_F(KimiAgentTest, KimiModeEachTimeItIsGivenThinkingOnlyWhenChanged) {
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

// A new session takes the stored model and mode in the values Kimi Code offers them as;
// the thinking level went with the launch.
TEST_F(KimiAgentTest, StoredSettingsAlignedAtStartInKimiCodesValues) {
  {
    auto c = state_->db->lock();
    store::set_kimi_config(*c, task_, std::string("k3"), std::string("plan"), std::string("high"));
  }
  relaunch();
  EXPECT_EQ(set_requests("model"), std::vector<std::string>{"kimi-code/k3"});
  EXPECT_EQ(set_requests("mode"), std::vector<std::string>{"plan"});
  EXPECT_TRUE(set_requests("thinking").empty());
}

TEST_F(KimiAgentTest, NotLoggedInIsRefusedBeforeAnythingStarts) {
  acp::AcpLaunch l;
  l.profile = kimi_profile({});
  l.cwd = work_.string();
  const size_t from = log_size();
  try {
    run(agents_->ensure_acp_process(task_, l));
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(),
              "Kimi Code 未登录,请先在 设置 → 模型供应商 → Kimi OAuth → 登录。Kimi 要求在账户中配置好第三方供应商后才可选用。");
  }
  EXPECT_EQ(log_size(), from) << "no agent was started";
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

TEST_F(KimiAgentTest, KimiHistoryMainThenSubAgents) {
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

}  // namespace
}  // namespace tw::kimi
