#include <gtest/gtest.h>

#include "drivers/codex/codex.h"

namespace tw::codex {
namespace {

using Args = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(CodexTuiCommand, ProviderRelayAndOwnLogin) {
  const Args tail = {"-c", "model_reasoning_effort=high", "-c", "approval_policy=never",
                     "-c", "sandbox_mode=danger-full-access", "resume", "--", "th-1"};
  auto with_tail = [&](Args head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  CodexLaunch base;
  base.reasoning_effort = "high";
  base.approval_policy = "never";
  base.sandbox_mode = "danger-full-access";
  struct Case {
    const char* name;
    CodexLaunch launch;
    Args args;
  };
  CodexLaunch own = base;
  CodexLaunch direct_no_url = base;
  direct_no_url.responses_direct = true;
  direct_no_url.model = "m";
  CodexLaunch relay_no_url = base;
  relay_no_url.relay_mode = true;
  CodexLaunch relay = base;
  relay.relay_mode = true;
  relay.base_url = "http://127.0.0.1:7/v1";
  relay.model = "gpt-5.5";
  Case cases[] = {
      {"own login", own, with_tail({})},
      {"override without a base URL", direct_no_url, with_tail({"-c", "model=m"})},
      {"relay without a base URL", relay_no_url, with_tail({"-c", "requires_openai_auth=false"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = codex_tui_command("codex", c.launch, "th-1", std::nullopt, std::nullopt, {}, "/w");
    EXPECT_EQ(cmd.args, c.args);
    EXPECT_TRUE(cmd.env.empty());
    EXPECT_EQ(cmd.label, "codex");
  }
  // Through the relay: the application's own provider, as the app-server gets it.
  auto cmd = codex_tui_command("codex", relay, "th-1", std::filesystem::path("/d/codex-relay-home"),
                               agent_io::ProxyEnv{"http://p:1", std::nullopt}, {{"U", "v"}}, "/w");
  Args head = codex_provider_override_args("http://127.0.0.1:7/v1", std::nullopt);
  head.insert(head.end(), {"-c", "model=gpt-5.5"});
  EXPECT_EQ(cmd.args, with_tail(head));
  EXPECT_EQ(cmd.env, (Pairs{{"U", "v"},
                            {"OPENAI_BASE_URL", "http://127.0.0.1:7/v1"},
                            {"CODEX_HOME", "/d/codex-relay-home"},
                            {"HTTPS_PROXY", "http://p:1"},
                            {"https_proxy", "http://p:1"},
                            {"HTTP_PROXY", "http://p:1"},
                            {"http_proxy", "http://p:1"},
                            {"ALL_PROXY", "http://p:1"},
                            {"all_proxy", "http://p:1"},
                            {"NO_PROXY", "localhost,127.0.0.1,::1"},
                            {"no_proxy", "localhost,127.0.0.1,::1"}}));
}

}  // namespace
}  // namespace tw::codex
