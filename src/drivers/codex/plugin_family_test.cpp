#include <gtest/gtest.h>

#include "drivers/codex/plugin_family.h"

namespace tw::codex {
namespace {

TEST(CodexPluginFamily, CuratedSources) {
  struct Case {
    const char* source;
    bool curated;
  } cases[] = {
      {"openai/plugins", true},
      {"  HTTPS://GitHub.com/OpenAI/Plugins.git/  ", true},
      {"http://github.com/openai/plugins", true},
      {"git@github.com:openai/plugins.git", true},
      {"github.com/openai/plugins///", true},
      {"https://github.com/openai/plugins.git.git", false},
      {"openai/plugins-extra", false},
      {"https://github.com/someone/openai/plugins", false},
      {"https://gitlab.com/openai/plugins", false},
      {"file:///srv/openai/plugins", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(is_curated_codex_source(c.source), c.curated);
  }
}

// g++ 12 takes the std::optional members of this table for uninitialized where the table
// is destroyed (GCC bug 80635, a false positive of -Wmaybe-uninitialized at -O2).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(CodexPluginFamily, DependencyProxy) {
  using Mode = plugins::DependencyProxy::Mode;
  const agent_io::ProxyEnv detected{"http://sys:1", "corp.local"};
  struct Case {
    plugins::DependencyProxy setting;
    std::optional<agent_io::ProxyEnv> detected, want;
  } cases[] = {
      {{Mode::kSystem, std::nullopt}, detected, detected},
      {{Mode::kSystem, std::nullopt}, std::nullopt, agent_io::ProxyEnv{}},
      {{Mode::kDirect, "http://x:1"}, detected, std::nullopt},
      {{Mode::kCustom, " http://mine:2 "}, detected, agent_io::ProxyEnv{"http://mine:2", "corp.local"}},
      {{Mode::kCustom, "http://mine:2"}, std::nullopt, agent_io::ProxyEnv{"http://mine:2", std::nullopt}},
      {{Mode::kCustom, "   "}, detected, detected},
      {{Mode::kCustom, std::nullopt}, detected, detected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_dependency_proxy(c.setting, c.detected), c.want);
  }
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace tw::codex
