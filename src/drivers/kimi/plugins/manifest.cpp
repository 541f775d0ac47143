// The plugin manifest: found in the plugin root, read strictly, then validated.
#include <system_error>

#include "base/core/core.h"
#include "drivers/kimi/plugins/internal.h"

namespace tw::kimi {

namespace {

// Keys 3..14 treat null as absent and may be missing from the array form as well.
template <class T, class F>
json::Record::Reader opt_member(std::optional<T>& out, F read) {
  return [&out, read](const json::Node& v) {
    if (v.kind == json::Kind::kNull) {
      out.reset();
    } else {
      out = read(v);
    }
  };
}

KimiPluginManifest read_manifest_value(const json::Node& v) {
  KimiPluginManifest m;
  json::Record("KimiPluginManifest")
      .required("name", m.name, json::as_string)
      .required("version", m.version, json::as_string)
      .defaulted("description", opt_member(m.description, json::as_string))
      .defaulted("keywords", opt_member(m.keywords, [](const json::Node& n) { return json::as_list(n, json::as_string); }))
      .defaulted("author", opt_member(m.author, detail::to_json))
      .defaulted("homepage", opt_member(m.homepage, json::as_string))
      .defaulted("license", opt_member(m.license, json::as_string))
      .defaulted("interface", opt_member(m.interface, plugins::read_plugin_interface))
      .defaulted("skills", opt_member(m.skills, plugins::read_one_or_many_paths))
      .defaulted("session_start", opt_member(m.session_start, plugins::read_session_start))
      .defaulted("skill_instructions", opt_member(m.skill_instructions, json::as_string))
      .defaulted("mcp_servers", opt_member(m.mcp_servers,
                                           [](const json::Node& n) {
                                             if (n.kind != json::Kind::kObject) json::fail_invalid_type(n, "a map");
                                             std::map<std::string, Json> out;
                                             for (const auto& mem : n.members) out[mem.key] = detail::to_json(mem.value);
                                             return out;
                                           }))
      .defaulted("hooks", opt_member(m.hooks, [](const json::Node& n) { return json::as_list(n, detail::to_json); }))
      .defaulted("commands", opt_member(m.commands, plugins::read_one_or_many_paths))
      .read(v);
  return m;
}

bool is_manifest_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links, as the user's own plugin folder may use them
}

// The first UTF-8 character of `s` (whole, when it is multi-byte).
std::string first_char(std::string_view s) {
  size_t n = 1;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c >= 0xF0) n = 4;
  else if (c >= 0xE0) n = 3;
  else if (c >= 0xC0) n = 2;
  return std::string(s.substr(0, std::min(n, s.size())));
}

}  // namespace

KimiPluginManifest parse_kimi_plugin_manifest(std::string_view text) {
  return json::read_text(text, read_manifest_value);
}

void check_plugin_paths(const OneOrManyPaths& paths) {
  auto check = [](const std::string& p) {
    if (p.size() < 2 || p.compare(0, 2, "./") != 0)
      throw AppError::invalid("plugin path must be ./ prefixed relative path, got '" + p + "'");
  };
  if (const auto* one = std::get_if<std::string>(&paths)) check(*one);
  if (const auto* many = std::get_if<std::vector<std::string>>(&paths))
    for (const auto& p : *many) check(p);
}

void validate_kimi_plugin_manifest(const KimiPluginManifest& m) {
  const std::string& name = m.name;
  if (name.empty()) throw AppError::invalid("manifest name is required");
  if (name.size() > 64)
    throw AppError::invalid("manifest name too long (max 64 chars, got " + std::to_string(name.size()) + ")");
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0]))
    throw AppError::invalid("manifest name must start with alphanumeric, got '" + first_char(name) + "'");
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!lower_or_digit(c) && c != '-' && c != '_')
      throw AppError::invalid("manifest name contains invalid character '" + first_char(std::string_view(name).substr(i)) +
                              "' (allowed: a-z, 0-9, -, _)");
  }
  if (m.version.empty()) throw AppError::invalid("manifest version is required");
  if (m.skills) check_plugin_paths(*m.skills);
  if (m.commands) check_plugin_paths(*m.commands);
}

std::optional<KimiPluginManifest> read_kimi_plugin_manifest(const fs::path& root) {
  fs::path file;
  for (const fs::path& candidate : {root / "kimi.plugin.json", root / ".kimi-plugin" / "plugin.json"}) {
    if (is_manifest_file(candidate)) {
      file = candidate;
      break;
    }
  }
  if (file.empty()) return std::nullopt;
  std::string text = detail::read_text_file(file);
  KimiPluginManifest m;
  try {
    m = parse_kimi_plugin_manifest(text);
  } catch (const json::Error& e) {
    throw AppError::invalid("parse " + detail::path_text(file) + " failed: " + e.what());
  }
  validate_kimi_plugin_manifest(m);
  return m;
}

}  // namespace tw::kimi
