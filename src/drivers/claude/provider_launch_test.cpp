// A Claude Code or Qoder launch: the provider values a task's row gives, and the order in
// which the user's environment, the driver's variables and the proxy reach the child.
#include <gtest/gtest.h>

#include "drivers/claude/claude.h"
#include "support/provider_rows.h"

namespace tw::claude {
namespace {

using store::ModelProvider;

using testkit::provider_row;

TEST(ClaudeLaunch, ProviderValuesOnlyFromAUsableRow) {
  ModelProvider good = provider_row("p");
  good.model_map = {"o-1", "s-1", std::nullopt};
  good.auth_style = store::AnthropicAuthStyle::kApiKey;
  ModelProvider disabled = provider_row("off", false);
  ModelProvider blank_key = provider_row("nokey", true, " ");
  ModelProvider blank_url = provider_row("nourl", true, "sk", "  ");
  std::vector<ModelProvider> rows = {disabled, blank_key, blank_url, good};
  const ClaudeProviderLaunch plain_sonnet{"sonnet", {}, {}, {}, {}, {}, false};
  struct Case {
    const char* name;
    std::optional<std::string> provider_id, provider_model;
    ClaudeProviderLaunch want;
  };
  const Case cases[] = {
      {"no provider", std::nullopt, "x", plain_sonnet},
      {"disabled row", "off", "x", plain_sonnet},
      {"blank key", "nokey", "x", plain_sonnet},
      {"blank base URL", "nourl", "x", plain_sonnet},
      {"unknown id", "zzz", "x", plain_sonnet},
      {"usable row with provider model", "p", "glm-4", {"glm-4", "https://p.example", "sk-1", "o-1", "s-1", {}, true}},
      {"usable row, no provider model", "p", std::nullopt, {"sonnet", "https://p.example", "sk-1", "o-1", "s-1", {}, true}},
      {"usable row, empty provider model kept", "p", "", {"", "https://p.example", "sk-1", "o-1", "s-1", {}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_claude_launch(store::Model::kSonnet, c.provider_id, c.provider_model, rows), c.want);
  }
  EXPECT_EQ(qoder_launch_options(std::nullopt).model, "auto");
  EXPECT_EQ(qoder_launch_options("lite"), (ClaudeProviderLaunch{"lite", {}, {}, {}, {}, {}, false}));
}

// The environment a Claude Code child gets: inherited, then the user's list, then the
// driver's variables and the proxy; later settings win.
TEST(LaunchEnvironment, UserListThenDriverThenProxy) {
  struct Case {
    const char* name;
    std::vector<store::EnvVar> user;
    std::optional<ProxyEnv> proxy;
    std::map<std::string, std::optional<std::string>> want;
  };
  const Case cases[] = {
      {"user entry overrides an inherited one",
       {{"INHERITED", "user"}, {"MINE", "1"}, {"MINE", "2"}},
       std::nullopt,
       {{"INHERITED", "user"}, {"MINE", "2"}, {"KEEP", "base"}}},
      {"driver variables override the user's",
       {{"ANTHROPIC_BASE_URL", "http://user"}, {"CLAUDE_CODE_ENTRYPOINT", "user"}, {"ANTHROPIC_API_KEY", "user"}},
       std::nullopt,
       {{"ANTHROPIC_BASE_URL", "https://p.example"}, {"CLAUDE_CODE_ENTRYPOINT", "tarnwheel"},
        {"ANTHROPIC_API_KEY", "sk-1"}, {"ANTHROPIC_AUTH_TOKEN", std::nullopt}}},
      {"the provider's proxy replaces the user's HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://user:1"}, {"NO_PROXY", "user"}},
       ProxyEnv{"http://own:8080", "a.lan,b.lan"},
       {{"HTTPS_PROXY", "http://own:8080"}, {"https_proxy", "http://own:8080"}, {"HTTP_PROXY", "http://own:8080"},
        {"http_proxy", "http://own:8080"}, {"NO_PROXY", "localhost,127.0.0.1,::1,a.lan,b.lan"},
        {"no_proxy", "localhost,127.0.0.1,::1,a.lan,b.lan"}}},
      {"no proxy keeps the user's HTTPS_PROXY and the inherited ones",
       {{"HTTPS_PROXY", "http://user:1"}},
       std::nullopt,
       {{"HTTPS_PROXY", "http://user:1"}, {"http_proxy", "http://inherited"}, {"NO_PROXY", std::nullopt}}},
      {"proxy without extra hosts",
       {},
       ProxyEnv{"http://own", std::nullopt},
       {{"NO_PROXY", "localhost,127.0.0.1,::1"}, {"http_proxy", "http://own"}}},
  };
  ModelProvider provider = provider_row("p");
  provider.auth_style = store::AnthropicAuthStyle::kApiKey;
  std::vector<ModelProvider> rows = {provider};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Environment base;
    base.set("INHERITED", "base");
    base.set("KEEP", "base");
    base.set("http_proxy", "http://inherited");
    ClaudeLaunch launch;
    launch.provider = resolve_claude_launch(store::Model::kOpus, "p", std::nullopt, rows);
    launch.env = c.user;
    launch.proxy = c.proxy;
    auto env = claude_process_env(base, launch);
    for (const auto& [name, value] : c.want) {
      SCOPED_TRACE(name);
      EXPECT_EQ(env.get(name), value);
    }
  }
}

}  // namespace
}  // namespace tw::claude
