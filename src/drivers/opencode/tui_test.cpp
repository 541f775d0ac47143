#include <gtest/gtest.h>

#include "dispatch/args.h"
#include "drivers/opencode/opencode.h"

namespace tw::opencode {
namespace {

using Args = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(OpencodeTuiCommand, ModelAgentAndSession) {
  EXPECT_EQ(provider_model_text(std::nullopt), std::nullopt);
  EXPECT_EQ(provider_model_text(send::ModelSelection{"p", "m", std::nullopt}), "p/m");
  auto bare = opencode_tui_command("opencode", std::nullopt, std::nullopt, "ses_1", "/d/db", "/d/cfg", std::nullopt,
                                   {}, "/w");
  EXPECT_EQ(bare.args, (Args{"--session=ses_1"}));
  EXPECT_EQ(bare.env, (Pairs{{"XDG_CONFIG_HOME", "/d/cfg"}, {"OPENCODE_DB", "/d/db"}}));
  auto full = opencode_tui_command("opencode", "p/m", "build", "ses_1", "/d/db", "/d/cfg",
                                   agent_io::ProxyEnv{std::nullopt, "corp"}, {{"U", "v"}}, "/w");
  EXPECT_EQ(full.args, (Args{"--model", "p/m", "--agent", "build", "--session=ses_1"}));
  // No proxy URL: none of the proxy variables, whatever the extra hosts.
  EXPECT_EQ(full.env, (Pairs{{"U", "v"}, {"XDG_CONFIG_HOME", "/d/cfg"}, {"OPENCODE_DB", "/d/db"}}));
  EXPECT_EQ(full.label, "opencode");
}

}  // namespace
}  // namespace tw::opencode
