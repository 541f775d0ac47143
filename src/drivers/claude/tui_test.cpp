#include <gtest/gtest.h>

#include "drivers/claude/claude.h"
#include "support/testkit.h"

namespace tw::claude {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ClaudeTuiCommand, PermissionModesSessionsAndEnvironment) {
  struct Case {
    PermissionMode mode;
    const char* text;
    bool degraded;
  } cases[] = {
      {PermissionMode::kDefault, "default", false},         {PermissionMode::kPlan, "plan", false},
      {PermissionMode::kAcceptEdits, "acceptEdits", false}, {PermissionMode::kAuto, "acceptEdits", true},
      {PermissionMode::kDontAsk, "default", true},          {PermissionMode::kBypassPermissions, "bypassPermissions", false},
  };
  ClaudeProviderLaunch options;
  options.model = "opus";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [cmd, degraded] = claude_tui_command(false, "/bin/claude", options, store::Effort::kHigh, std::nullopt, c.mode,
                                              {"s-1", false}, std::nullopt, {}, "/w");
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"--model", "opus", "--permission-mode", c.text, "--session-id=s-1"}));
    EXPECT_EQ(degraded, c.degraded);
    EXPECT_EQ(cmd.label, "claude");
    EXPECT_EQ(cmd.cwd, "/w");
  }
  // A resumed session; a provider with an API key and default models; the user's list
  // comes first, so the family's own value of a name wins.
  options.base_url = "http://127.0.0.1:9/";
  options.api_key = "k";
  options.api_key_style = true;
  options.sonnet_model = "s";
  auto [cmd, degraded] = claude_tui_command(
      false, "claude", options, store::Effort::kUltracode, std::nullopt, PermissionMode::kPlan, {"s-2", true},
      agent_io::ProxyEnv{"http://p:1", "corp"}, {{"CLAUDE_CODE_ENTRYPOINT", "mine"}, {"A", "1"}}, "/w");
  EXPECT_EQ(cmd.args.back(), "--resume=s-2");
  EXPECT_EQ(cmd.env, (Pairs{{"CLAUDE_CODE_ENTRYPOINT", "mine"},
                            {"A", "1"},
                            {"CLAUDE_CODE_EFFORT_LEVEL", "ultracode"},
                            {"CLAUDE_CODE_ENTRYPOINT", "tarnwheel"},
                            {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/"},
                            {"ANTHROPIC_API_KEY", "k"},
                            {"ANTHROPIC_DEFAULT_SONNET_MODEL", "s"},
                            {"HTTPS_PROXY", "http://p:1"},
                            {"https_proxy", "http://p:1"},
                            {"HTTP_PROXY", "http://p:1"},
                            {"http_proxy", "http://p:1"},
                            {"ALL_PROXY", "http://p:1"},
                            {"all_proxy", "http://p:1"},
                            {"NO_PROXY", "localhost,127.0.0.1,::1,corp"},
                            {"no_proxy", "localhost,127.0.0.1,::1,corp"}}));
  // A bearer token goes under its own name.
  options.api_key_style = false;
  auto bearer = claude_tui_command(false, "claude", options, store::Effort::kLow, std::nullopt,
                                   PermissionMode::kDefault, {"s", false}, std::nullopt, {}, "/w")
                    .first;
  EXPECT_NE(std::find(bearer.env.begin(), bearer.env.end(), std::pair<std::string, std::string>{"ANTHROPIC_AUTH_TOKEN", "k"}),
            bearer.env.end());
}

TEST(ClaudeTuiCommand, QoderTakesSessionAndContextWindowOnly) {
  struct Case {
    uint64_t window;
    const char* arg;
  } cases[] = {{1048576, "1000000"}, {2097152, "2000000"}, {131072, "128000"},
               {204800, "200000"},   {200000, "200000"},   {1000000, "1000000"}};
  auto options = qoder_launch_options(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    auto [cmd, degraded] = claude_tui_command(true, "qodercli", options, store::Effort::kMax, c.window,
                                              PermissionMode::kAuto, {"q", true}, std::nullopt, {{"U", "v"}}, "/w");
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"--resume=q", "--context-window", c.arg}));
    EXPECT_FALSE(degraded);
    EXPECT_EQ(cmd.env, (Pairs{{"U", "v"}}));
    EXPECT_EQ(cmd.label, "qoder");
  }
  auto fresh = claude_tui_command(true, "qodercli", options, store::Effort::kMax, std::nullopt,
                                  PermissionMode::kDefault, {"q", false}, std::nullopt, {}, "/w")
                   .first;
  EXPECT_EQ(fresh.args, (std::vector<std::string>{"--session-id=q"}));
}

TEST(ResumableSessionId, OnlyAWrittenSafeSessionResumes) {
  testkit::TempDir tmp;
  testkit::ScopedEnv home("HOME", tmp.path().string());
  const std::string ws = (tmp.path() / "ws").string();
  auto transcript = session::claude_session_transcript_path(false, ws, "abc");
  testkit::write_file(transcript, "{}\n");
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> want;
  } cases[] = {{"abc", "abc"}, {"missing", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
               {"../abc", std::nullopt}, {"-abc", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("<none>"));
    EXPECT_EQ(resumable_session_id(false, std::nullopt, ws, c.id), c.want);
  }
}

}  // namespace
}  // namespace tw::claude
