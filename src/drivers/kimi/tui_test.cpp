#include <gtest/gtest.h>

#include "drivers/kimi/kimi.h"

namespace tw::kimi {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(KimiTuiCommand, SessionThenUserProviderAndProxyVariables) {
  auto cmd = kimi_tui_command("kimi", {{"KIMI_MODEL_NAME", "m"}}, "sess", agent_io::ProxyEnv{"http://p:1", ""},
                              {{"U", "v"}}, "/w");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"--session=sess"}));
  EXPECT_EQ(cmd.env, (Pairs{{"U", "v"},
                            {"KIMI_MODEL_NAME", "m"},
                            {"HTTPS_PROXY", "http://p:1"},
                            {"https_proxy", "http://p:1"},
                            {"HTTP_PROXY", "http://p:1"},
                            {"http_proxy", "http://p:1"},
                            {"ALL_PROXY", "http://p:1"},
                            {"all_proxy", "http://p:1"},
                            {"NO_PROXY", "localhost,127.0.0.1,::1"},
                            {"no_proxy", "localhost,127.0.0.1,::1"}}));
  EXPECT_EQ(cmd.label, "kimi");
  EXPECT_EQ(cmd.cwd, "/w");
}

}  // namespace
}  // namespace tw::kimi
