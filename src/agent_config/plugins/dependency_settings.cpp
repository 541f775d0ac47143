#include "agent_config/plugins/dependency_settings.h"

#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "base/text/text.h"
#include "store/settings.h"

namespace tw::plugins {

namespace {

std::optional<std::string> text_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<nlohmann::json> object_of(std::string_view text) {
  try {
    auto j = tw::json::parse_limited(text);
    if (j.is_object()) return j;
  } catch (const nlohmann::json::exception&) {
    // Text that is not JSON holds no object.
  }
  return std::nullopt;
}

}  // namespace

InstallSource install_source_from_json(std::string_view text) {
  InstallSource s;
  auto j = object_of(text);
  if (!j) return s;
  auto mode = text_member(*j, "mode");
  if (mode == "githubDirect") s.mode = InstallSource::Mode::kGithubDirect;
  else if (mode == "githubMirror") s.mode = InstallSource::Mode::kGithubMirror;
  else if (mode != "official") return InstallSource{};
  s.mirror_prefix = text_member(*j, "mirrorPrefix");
  return s;
}

DependencyProxy dependency_proxy_from_json(std::string_view text) {
  DependencyProxy p;
  auto j = object_of(text);
  if (!j) return p;
  auto mode = text_member(*j, "mode");
  if (mode == "custom") p.mode = DependencyProxy::Mode::kCustom;
  else if (mode == "direct") p.mode = DependencyProxy::Mode::kDirect;
  else if (mode != "system") return DependencyProxy{};
  p.url = text_member(*j, "url");
  return p;
}

InstallSource read_dep_install_source(store::Conn& c, std::string_view dep_id) {
  auto v = store::get_setting(c, "dep_install_source_" + std::string(dep_id));
  return v ? install_source_from_json(*v) : InstallSource{};
}

DependencyProxy read_dep_proxy(store::Conn& c, std::string_view dep_id) {
  auto v = store::get_setting(c, "dep_proxy_" + std::string(dep_id));
  return v ? dependency_proxy_from_json(*v) : DependencyProxy{};
}

std::optional<std::string> normalize_mirror_prefix(const std::optional<std::string>& prefix) {
  if (!prefix) return std::nullopt;
  std::string t(helpers::trim_unicode(*prefix));
  if (t.empty()) return std::nullopt;
  if (t.back() != '/') t += '/';
  return t;
}

std::string default_mirror_prefix(const std::optional<std::string>& prefix) {
  return prefix ? *prefix : std::string(kDefaultMirrorPrefix);
}

}  // namespace tw::plugins
