// What the agents built on the ACP driver share, against the fake ACP agents of
// tests/fakes/acp: a real store, real child processes, installs of a plain family, the
// live session's options, stop, interrupt and deletion. Kimi Code's and Hermes' own parts
// are tested in their rooms.
#include <gtest/gtest.h>

#include "drivers/acp/test_fixture.h"

namespace tw::acp {
namespace {

using store::CliKind;

// A family with no history of its own.
class PlainAgent : public AcpAgent {
 protected:
  std::function<std::vector<session::HistoryEntry>()> history_reader(dispatch::App&, state::AppState&,
                                                                     const store::Task&) override {
    return {};
  }
};

class AcpAgentTest : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    agent_ = std::make_shared<PlainAgent>();
    install_family(app(), AcpFamily::kKimi, std::static_pointer_cast<AcpAgent>(agent_), {});
  }
};

TEST_F(AcpAgentTest, EachFamilyItsOwnAgentOnOneDriver) {
  auto hermes = std::make_shared<PlainAgent>();
  EXPECT_EQ(install_family(app(), AcpFamily::kHermes, hermes, {}), agents_)
      << "install keeps the live processes' owner it finds";
  EXPECT_EQ(driver::find_driver(app(), CliKind::kKimi), agent_);
  EXPECT_EQ(driver::find_driver(app(), CliKind::kHermes), hermes);
  EXPECT_EQ(driver::find_driver(app(), CliKind::kClaude), nullptr);
  EXPECT_EQ(app().try_state<AcpDriver>(), agents_);

  // Without one, the first family makes it and the next one joins it; without the store
  // or the emitter only the agent is registered.
  testkit::RecordingSink sink;
  testkit::CommandRunner bare(sink);
  EXPECT_EQ(install_family(bare.app(), AcpFamily::kKimi, std::make_shared<PlainAgent>(), {}), nullptr);
  EXPECT_NE(driver::find_driver(bare.app(), CliKind::kKimi), nullptr);
  EXPECT_EQ(bare.app().try_state<AcpDriver>(), nullptr);
  bare.app().manage(state_);
  bare.app().manage(std::make_shared<session::TaskEventEmitter>(&sink));
  auto made = install_family(bare.app(), AcpFamily::kKimi, std::make_shared<PlainAgent>(), {});
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(bare.app().try_state<AcpDriver>(), made);
  EXPECT_EQ(install_family(bare.app(), AcpFamily::kHermes, std::make_shared<PlainAgent>(), {}), made)
      << "one live-process owner for both families";
}

TEST_F(AcpAgentTest, AFamilyNotReadyIsRefusedInItsOwnWordsBeforeAnythingStarts) {
  struct Case {
    AcpFamily family;
    std::string error;
  };
  const Case cases[] = {
      {AcpFamily::kKimi,
       "Kimi Code 未登录,请先在 设置 → 模型供应商 → Kimi OAuth → 登录。Kimi 要求在账户中配置好第三方供应商后才可选用。"},
      {AcpFamily::kHermes,
       "Hermes 未配置模型供应商,请先在 设置 → Hermes 或运行 `hermes setup` 配置 provider 与 API Key。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    AcpFamilyServices lent;
    lent.ready = [] { return false; };
    agents_->set_family_services(c.family, std::move(lent));
    AcpLaunch l;
    l.family = c.family;
    l.cwd = work_.string();
    const size_t from = log_size();
    std::string error;
    try {
      run(agents_->ensure_acp_process(task_, l));
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::kInvalid);
      error = e.text();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(log_size(), from) << "no agent was started";
    EXPECT_FALSE(agents_->has_process(task_));
  }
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

}  // namespace
}  // namespace tw::acp
