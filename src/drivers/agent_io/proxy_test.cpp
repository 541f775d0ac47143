#include "drivers/agent_io/proxy.h"

#include <gtest/gtest.h>

namespace tw::agent_io {
namespace {

constexpr const char* kUrlVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};

// Every variable the proxy decides, as the child would see it (none: not set).
std::map<std::string, std::optional<std::string>> proxy_view(const platform::Environment& env) {
  std::map<std::string, std::optional<std::string>> out;
  for (const char* k : kUrlVars) out[k] = env.get(k);
  out["NO_PROXY"] = env.get("NO_PROXY");
  out["no_proxy"] = env.get("no_proxy");
  return out;
}

std::map<std::string, std::optional<std::string>> all_set(const std::string& url, const std::string& no_proxy) {
  std::map<std::string, std::optional<std::string>> out;
  for (const char* k : kUrlVars) out[k] = url;
  out["NO_PROXY"] = no_proxy;
  out["no_proxy"] = no_proxy;
  return out;
}

TEST(ProxyEnvTest, WhichVariablesAreSetAndInWhatOrder) {
  // What the child inherited: a proxy of its own for every scheme, and its exemptions.
  platform::Environment inherited;
  inherited.set("HTTPS_PROXY", "http://inherited:1");
  inherited.set("ALL_PROXY", "socks5://inherited:2");
  inherited.set("no_proxy", "corp.lan");
  inherited.set("PATH", "/bin");

  struct Case {
    const char* name;
    std::optional<ProxyEnv> proxy;
    std::map<std::string, std::optional<std::string>> want;
  };
  const auto untouched = proxy_view(inherited);
  const Case cases[] = {
      {"no proxy: the inherited variables stay", std::nullopt, untouched},
      {"a proxy without a URL changes nothing", ProxyEnv{std::nullopt, std::string("a.lan")}, untouched},
      {"a URL takes every scheme in both cases; loopback is exempt, localhost first",
       ProxyEnv{std::string("http://p:8080"), std::nullopt}, all_set("http://p:8080", "localhost,127.0.0.1,::1")},
      {"an empty host list adds nothing", ProxyEnv{std::string("http://p:8080"), std::string()},
       all_set("http://p:8080", "localhost,127.0.0.1,::1")},
      {"the user's hosts come after the loopback ones, in their order",
       ProxyEnv{std::string("http://p:8080"), std::string("b.lan,a.lan")},
       all_set("http://p:8080", "localhost,127.0.0.1,::1,b.lan,a.lan")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Environment env = inherited;
    apply_proxy_env(env, c.proxy);
    EXPECT_EQ(proxy_view(env), c.want);
    EXPECT_EQ(env.get("PATH"), "/bin");
  }
}

TEST(ProxyEnvTest, ADirectDependencyKeepsNoProxyVariableInAnyCase) {
  platform::Environment env;
  for (const char* k : {"http_proxy", "HTTPS_PROXY", "All_Proxy", "no_proxy", "NO_PROXY", "npm_config_proxy"})
    env.set(k, "http://inherited:1");
  env.set("PATH", "/bin");
  env.set("PROXY", "kept: names no scheme's proxy");
  env.set("MY_PROXY_HOME", "kept");
  apply_dependency_proxy_env(env, std::nullopt);
  EXPECT_EQ(env.vars(), (std::map<std::string, std::string>{
                            {"MY_PROXY_HOME", "kept"}, {"PATH", "/bin"}, {"PROXY", "kept: names no scheme's proxy"}}));
  // A proxy, even one without a URL, is not a direct choice: the inherited ones stay.
  platform::Environment inherited;
  inherited.set("http_proxy", "http://inherited:1");
  apply_dependency_proxy_env(inherited, ProxyEnv{});
  EXPECT_EQ(inherited.get("http_proxy"), "http://inherited:1");
}

TEST(ProxyEnvTest, TheUsersVariablesGoInOrderAndTheProxyAppliedAfterThemWins) {
  platform::Environment env;
  apply_env_vars(env, {{"A", "1"}, {"HTTPS_PROXY", "http://mine"}, {"A", "2"}});
  EXPECT_EQ(env.get("A"), "2");
  apply_proxy_env(env, ProxyEnv{std::string("http://task"), std::nullopt});
  EXPECT_EQ(env.get("HTTPS_PROXY"), "http://task");
}

}  // namespace
}  // namespace tw::agent_io
