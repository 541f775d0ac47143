// ClaudeAgent's own pieces: the permission answer line, and the one agent install()
// registers for both families.
#include <gtest/gtest.h>

#include "drivers/claude/claude.h"
#include "support/testkit.h"

namespace tw::claude {
namespace {

TEST(ClaudePermissionResponse, OnlyTheExactAllowTextsAllow) {
  const Json input = {{"command", "ls"}};
  struct Case {
    const char* behavior;
    std::optional<std::string> message;
    Json want;
  };
  const Case cases[] = {
      {"allow", "ignored", claude::claude_allow_response("r1", input)},
      {"allow_always", std::nullopt, claude::claude_allow_response("r1", input)},
      {"deny", std::nullopt, claude::claude_deny_response("r1", "用户拒绝")},
      {"deny", "继续规划", claude::claude_deny_response("r1", "继续规划")},
      {"deny", "", claude::claude_deny_response("r1", "")},
      {"Allow", std::nullopt, claude::claude_deny_response("r1", "用户拒绝")},
      {"allow ", std::nullopt, claude::claude_deny_response("r1", "用户拒绝")},
      {"always", "no", claude::claude_deny_response("r1", "no")},
      {"", std::nullopt, claude::claude_deny_response("r1", "用户拒绝")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("behavior '") + c.behavior + "'");
    EXPECT_EQ(claude_permission_response("r1", c.behavior, c.message, input), c.want);
  }
}

// Claude Code and Qoder are one driver: a task of either family reaches the same agent,
// deletion walks it once, and a second install keeps what the first made.
TEST(ClaudeInstall, OneAgentServesClaudeCodeAndQoder) {
  testkit::TempDir dir("tw-claude-install");
  asio::io_context io;
  testkit::NullSink sink;
  dispatch::App app(io, sink);
  app.manage(testkit::open_state(dir.path() / "data"));
  app.manage(std::make_shared<session::TaskEventEmitter>(&app.events()));

  install(app);
  auto claude = driver::find_driver(app, CliKind::kClaude);
  ASSERT_TRUE(claude);
  EXPECT_NE(dynamic_cast<ClaudeAgent*>(claude.get()), nullptr);
  EXPECT_EQ(driver::find_driver(app, CliKind::kQoder), claude);
  auto each = driver::each_driver(app);
  ASSERT_EQ(each.size(), 1u);
  EXPECT_EQ(each[0].first, CliKind::kClaude);
  auto process_driver = app.try_state<ClaudeDriver>();
  auto hooks = app.try_state<ClaudeHooks>();
  ASSERT_TRUE(process_driver && hooks);

  install(app);
  EXPECT_EQ(driver::find_driver(app, CliKind::kQoder), claude);
  EXPECT_EQ(app.try_state<ClaudeDriver>(), process_driver);
  EXPECT_EQ(app.try_state<ClaudeHooks>(), hooks);
}

// Without the store or the emitter nothing is started, and no family is claimed.
TEST(ClaudeInstall, NothingWithoutTheAppStateOrTheEmitter) {
  testkit::TempDir dir("tw-claude-install");
  asio::io_context io;
  testkit::NullSink sink;
  dispatch::App app(io, sink);
  install(app);
  app.manage(testkit::open_state(dir.path() / "data"));
  install(app);
  EXPECT_FALSE(driver::find_driver(app, CliKind::kClaude));
  EXPECT_FALSE(app.try_state<ClaudeDriver>());
}

}  // namespace
}  // namespace tw::claude
