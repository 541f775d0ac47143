// Codex's plugin commands: its "plugin" verbs, the enabled flag kept in config.toml, and
// the curated marketplace fetched with git (through a mirror only when the fetched
// commit matches the one the official host names).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent_config/plugins/family.h"
#include "agent_config/plugins/dependency_settings.h"
#include "drivers/agent_io/agent_io.h"

namespace tw::codex {

// Whether a marketplace source names the curated repository: trimmed and lower-cased,
// without "https://" (else "http://"), "git@github.com:" and then "github.com/",
// trailing "/" and one ".git", it is "openai/plugins".
bool is_curated_codex_source(std::string_view source);

// The proxy of the dependency's setting given the detected one: direct gives none, custom
// with a URL that URL (keeping the detected extra hosts), anything else the detected proxy.
std::optional<agent_io::ProxyEnv> resolve_dependency_proxy(const plugins::DependencyProxy& setting,
                                                           const std::optional<agent_io::ProxyEnv>& detected);

// `resolve_exe` is left to the caller.
plugins::PluginFamily codex_plugin_family();

}  // namespace tw::codex
