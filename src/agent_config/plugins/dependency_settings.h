// The stored download settings of a dependency that the curated marketplace download
// reads ("dep_install_source_<id>", "dep_proxy_<id>" in app_settings). The dependency
// manager owns these settings and their commands; this is the reading side only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/connection.h"

namespace tw::plugins {

struct InstallSource {
  enum class Mode { kOfficial, kGithubDirect, kGithubMirror };
  Mode mode = Mode::kOfficial;
  std::optional<std::string> mirror_prefix;
  bool operator==(const InstallSource&) const = default;
};
struct DependencyProxy {
  enum class Mode { kSystem, kCustom, kDirect };
  Mode mode = Mode::kSystem;
  std::optional<std::string> url;
  bool operator==(const DependencyProxy&) const = default;
};

// A missing setting, or one whose JSON does not read, gives the default. Store errors throw.
InstallSource read_dep_install_source(store::Conn& c, std::string_view dep_id);
DependencyProxy read_dep_proxy(store::Conn& c, std::string_view dep_id);
// From the stored JSON text; the default when it does not read.
InstallSource install_source_from_json(std::string_view text);
DependencyProxy dependency_proxy_from_json(std::string_view text);

// None when missing or blank; else trimmed, ending in "/".
std::optional<std::string> normalize_mirror_prefix(const std::optional<std::string>& prefix);
// The mirror used when the source asks for one and stores none.
inline constexpr std::string_view kDefaultMirrorPrefix = "https://ghfast.top/";
std::string default_mirror_prefix(const std::optional<std::string>& prefix);

}  // namespace tw::plugins
