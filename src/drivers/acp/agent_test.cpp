// What the agents built on the ACP driver share, against the fake ACP agents of
// tests/fakes/acp: a real store, real child processes, installs of a plain family, the
// live session's options, stop, interrupt and deletion. The families' own parts are
// tested in their rooms.
#include <gtest/gtest.h>

#include "drivers/acp/test_fixture.h"
#include "store/tasks.h"

namespace tw::acp {
namespace {

using store::CliKind;

// A family with no history of its own.
class PlainAgent : public AcpAgent {
 public:
  explicit PlainAgent(std::shared_ptr<const AcpProfile> profile = testing::test_profile()) : AcpAgent(std::move(profile)) {}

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
    install_family(app(), std::static_pointer_cast<AcpAgent>(agent_));
  }
  // The test profile serving another kind.
  static std::shared_ptr<const AcpProfile> other_profile() {
    auto p = testing::test_profile();
    p->kind = CliKind::kHermes;
    return p;
  }
};

TEST_F(AcpAgentTest, EachFamilyItsOwnAgentOnOneDriver) {
  auto other = std::make_shared<PlainAgent>(other_profile());
  EXPECT_EQ(install_family(app(), other), agents_) << "install keeps the live processes' owner it finds";
  EXPECT_EQ(driver::find_driver(app(), CliKind::kKimi), agent_);
  EXPECT_EQ(driver::find_driver(app(), CliKind::kHermes), other);
  EXPECT_EQ(driver::find_driver(app(), CliKind::kClaude), nullptr);
  EXPECT_EQ(app().try_state<AcpDriver>(), agents_);

  // Without one, the first family makes it and the next one joins it; without the store
  // or the emitter only the agent is registered.
  testkit::RecordingSink sink;
  testkit::CommandRunner bare(sink);
  EXPECT_EQ(install_family(bare.app(), std::make_shared<PlainAgent>()), nullptr);
  EXPECT_NE(driver::find_driver(bare.app(), CliKind::kKimi), nullptr);
  EXPECT_EQ(bare.app().try_state<AcpDriver>(), nullptr);
  bare.app().manage(state_);
  bare.app().manage(std::make_shared<session::TaskEventEmitter>(&sink));
  auto made = install_family(bare.app(), std::make_shared<PlainAgent>());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(bare.app().try_state<AcpDriver>(), made);
  EXPECT_EQ(install_family(bare.app(), std::make_shared<PlainAgent>(other_profile())), made)
      << "one live-process owner for every family";
}

TEST_F(AcpAgentTest, AFamilyNotReadyIsRefusedInItsOwnWordsBeforeAnythingStarts) {
  for (const std::string error : {"first words", "second words"}) {
    SCOPED_TRACE(error);
    auto profile = testing::test_profile();
    profile->ready = [] { return false; };
    profile->not_ready_text = error;
    AcpLaunch l;
    l.profile = profile;
    l.cwd = work_.string();
    const size_t from = log_size();
    std::string got;
    try {
      run(agents_->ensure_acp_process(task_, l));
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::kInvalid);
      got = e.text();
    }
    EXPECT_EQ(got, error);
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
  send("long");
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
