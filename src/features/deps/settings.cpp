// The per-dependency proxy and install source: their JSON forms, their rows in the settings
// table (present only while different from the default) and the rules that turn them into
// a proxy and a mirror prefix.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "features/deps/deps.h"

namespace tw::deps {

namespace {

constexpr std::string_view kProxyModeNames[] = {"system", "custom", "direct"};
constexpr std::string_view kProxyModeReadNames[] = {"system", "custom", "direct", "inherit"};
constexpr std::string_view kSourceModeNames[] = {"official", "githubDirect", "githubMirror"};

std::string proxy_key(std::string_view id) { return "dep_proxy_" + std::string(id); }
std::string source_key(std::string_view id) { return "dep_install_source_" + std::string(id); }

DependencyProxy read_proxy_node(const json::Node& v) {
  DependencyProxy p;
  json::Record("DependencyProxy")
      .required("mode",
                [&](const json::Node& n) {
                  size_t i = json::as_variant(n, kProxyModeReadNames);
                  p.mode = i == 3 ? DependencyProxyMode::kSystem : DependencyProxyMode(i);
                })
      .optional("url", p.url, json::as_string)
      .read(v);
  return p;
}

InstallSource read_source_node(const json::Node& v) {
  InstallSource s;
  json::Record("InstallSource")
      .required("mode", [&](const json::Node& n) { s.mode = InstallSourceMode(json::as_variant(n, kSourceModeNames)); })
      .optional("mirrorPrefix", s.mirror_prefix, json::as_string)
      .read(v);
  return s;
}

}  // namespace

std::string_view to_wire(DependencyProxyMode mode) { return kProxyModeNames[size_t(mode)]; }
std::string_view to_wire(InstallSourceMode mode) { return kSourceModeNames[size_t(mode)]; }

nlohmann::ordered_json to_json(const DependencyProxy& proxy) {
  nlohmann::ordered_json j;
  j["mode"] = to_wire(proxy.mode);
  j["url"] = proxy.url ? nlohmann::ordered_json(*proxy.url) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const InstallSource& source) {
  nlohmann::ordered_json j;
  j["mode"] = to_wire(source.mode);
  j["mirrorPrefix"] = source.mirror_prefix ? nlohmann::ordered_json(*source.mirror_prefix) : nlohmann::ordered_json(nullptr);
  return j;
}

DependencyProxy read_dependency_proxy(std::string_view json_text) { return json::read_text(json_text, read_proxy_node); }
InstallSource read_install_source(std::string_view json_text) { return json::read_text(json_text, read_source_node); }

DependencyProxy get_dep_proxy(store::Conn& c, std::string_view id) {
  auto text = store::get_setting(c, proxy_key(id));
  if (!text) return {};
  try {
    return read_dependency_proxy(*text);
  } catch (const json::Error&) {
    return {};
  }
}

InstallSource get_dep_install_source(store::Conn& c, std::string_view id) {
  auto text = store::get_setting(c, source_key(id));
  if (!text) return {};
  try {
    return read_install_source(*text);
  } catch (const json::Error&) {
    return {};
  }
}

void set_dep_proxy(store::Conn& c, std::string_view id, const DependencyProxy& proxy) {
  std::optional<DependencyProxy> stored;
  switch (proxy.mode) {
    case DependencyProxyMode::kSystem:
      break;
    case DependencyProxyMode::kDirect:
      stored = DependencyProxy{DependencyProxyMode::kDirect, std::nullopt};
      break;
    case DependencyProxyMode::kCustom: {
      if (!proxy.url || helpers::trim_ascii(*proxy.url).empty()) break;
      ProxyUrlCheck check = validate_proxy_url(*proxy.url);
      // Saving an address the installers could not use would silently turn the choice
      // back into "system"; say why instead and leave the stored choice alone.
      if (!check.ok) throw AppError::invalid(check.error);
      stored = DependencyProxy{DependencyProxyMode::kCustom, check.url};
      break;
    }
  }
  std::optional<std::string> value;
  if (stored) value = to_json(*stored).dump();
  store::set_or_delete_setting(c, proxy_key(id), value);
}

void set_dep_install_source(store::Conn& c, std::string_view id, const InstallSource& source) {
  std::optional<std::string> value;
  switch (source.mode) {
    case InstallSourceMode::kOfficial:
      break;
    case InstallSourceMode::kGithubDirect:
      value = to_json(InstallSource{InstallSourceMode::kGithubDirect, std::nullopt}).dump();
      break;
    case InstallSourceMode::kGithubMirror:
      value = to_json(InstallSource{InstallSourceMode::kGithubMirror, normalize_mirror_prefix(source.mirror_prefix)}).dump();
      break;
  }
  store::set_or_delete_setting(c, source_key(id), value);
}

std::optional<ProxyEnv> resolve_dependency_proxy(const DependencyProxy& proxy, const std::optional<ProxyEnv>& detected) {
  switch (proxy.mode) {
    case DependencyProxyMode::kDirect:
      return std::nullopt;
    case DependencyProxyMode::kCustom:
      if (proxy.url && !proxy.url->empty()) {
        return ProxyEnv{*proxy.url, detected ? detected->extra_no_proxy : std::nullopt};
      }
      break;
    case DependencyProxyMode::kSystem:
      break;
  }
  return detected.value_or(ProxyEnv{});
}

std::optional<ProxyEnv> dependency_proxy_env(state::AppState& st, std::string_view id) {
  DependencyProxy choice;
  try {
    choice = get_dep_proxy(*st.db->lock(), id);
  } catch (const std::exception& e) {
    log_line("[deps]", "proxy setting of " + std::string(id) + " unreadable, following the system: " + e.what());
  }
  return resolve_dependency_proxy(choice, detect_system_proxy());
}

std::optional<std::string> normalize_mirror_prefix(const std::optional<std::string>& prefix) {
  if (!prefix) return std::nullopt;
  std::string_view t = helpers::trim_ascii(*prefix);
  if (t.empty()) return std::nullopt;
  if (t.back() == '/') return std::string(t);
  return std::string(t) + "/";
}

}  // namespace tw::deps
