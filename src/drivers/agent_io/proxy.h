// The environment a child gets from the task's proxy and from the user's variables. Every
// agent CLI, and every helper program started for one, goes through these two, so that
// all of them see the same variables for the same proxy.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "store/settings.h"

namespace tw::agent_io {

// A child's proxy. `extra_no_proxy` is the user's extra hosts, already joined with ",".
struct ProxyEnv {
  std::optional<std::string> url;
  std::optional<std::string> extra_no_proxy;
  bool operator==(const ProxyEnv&) const = default;
};

// With a URL: HTTPS_PROXY, HTTP_PROXY and ALL_PROXY in both letter cases take the URL, so
// a proxy the child inherited for another scheme cannot route around the chosen one, and
// NO_PROXY / no_proxy become "localhost,127.0.0.1,::1" followed by the extra hosts, so
// loopback traffic never goes through it. Without a URL nothing changes: the child keeps
// whatever proxy it inherited.
void apply_proxy_env(platform::Environment& env, const std::optional<ProxyEnv>& proxy);
// A child that must connect directly: every proxy variable it would inherit goes, in any
// letter case (http_proxy, HTTPS_PROXY, ALL_PROXY, no_proxy, npm_config_https_proxy, ...),
// so that no tool it runs routes around the user's choice.
void clear_proxy_env(platform::Environment& env);
// The proxy of a dependency's operation, where none is the user's direct connection: none
// clears every proxy variable, a proxy is applied as apply_proxy_env applies it.
void apply_dependency_proxy_env(platform::Environment& env, const std::optional<ProxyEnv>& proxy);
// The same proxy variables as ordered pairs (for a command line built ahead of its
// spawn, as a terminal's is): none without a URL.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;
EnvPairs tui_proxy_env(const std::optional<ProxyEnv>& proxy);
// The user's list in order; a later pair with the same key wins.
void apply_env_vars(platform::Environment& env, const std::vector<store::EnvVar>& vars);

}  // namespace tw::agent_io
