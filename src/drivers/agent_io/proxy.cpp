#include "drivers/agent_io/proxy.h"

namespace tw::agent_io {

void apply_env_vars(platform::Environment& env, const std::vector<store::EnvVar>& vars) {
  for (const auto& v : vars) env.set(v.key, v.value);
}

void apply_proxy_env(platform::Environment& env, const std::optional<ProxyEnv>& proxy) {
  if (!proxy || !proxy->url) return;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    env.set(name, *proxy->url);
  }
  std::string no_proxy = "localhost,127.0.0.1,::1";
  if (proxy->extra_no_proxy && !proxy->extra_no_proxy->empty()) no_proxy += "," + *proxy->extra_no_proxy;
  env.set("NO_PROXY", no_proxy);
  env.set("no_proxy", no_proxy);
}

}  // namespace tw::agent_io
