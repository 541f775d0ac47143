#include "drivers/agent_io/proxy.h"

#include <cctype>

namespace tw::agent_io {

void apply_env_vars(platform::Environment& env, const std::vector<store::EnvVar>& vars) {
  for (const auto& v : vars) env.set(v.key, v.value);
}

EnvPairs tui_proxy_env(const std::optional<ProxyEnv>& proxy) {
  EnvPairs out;
  if (!proxy || !proxy->url) return out;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    out.emplace_back(name, *proxy->url);
  }
  std::string no_proxy = "localhost,127.0.0.1,::1";
  if (proxy->extra_no_proxy && !proxy->extra_no_proxy->empty()) no_proxy += "," + *proxy->extra_no_proxy;
  out.emplace_back("NO_PROXY", no_proxy);
  out.emplace_back("no_proxy", no_proxy);
  return out;
}

void apply_proxy_env(platform::Environment& env, const std::optional<ProxyEnv>& proxy) {
  for (auto& [k, v] : tui_proxy_env(proxy)) env.set(k, v);
}

void clear_proxy_env(platform::Environment& env) {
  std::vector<std::string> names;
  for (const auto& [name, value] : env.vars()) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.ends_with("_proxy")) names.push_back(name);
  }
  for (const auto& name : names) env.unset(name);
}

void apply_dependency_proxy_env(platform::Environment& env, const std::optional<ProxyEnv>& proxy) {
  if (!proxy) {
    clear_proxy_env(env);
    return;
  }
  apply_proxy_env(env, proxy);
}

}  // namespace tw::agent_io
