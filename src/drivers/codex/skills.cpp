// Codex skills: SKILL.md folders of the Codex home, ~/.agents, the workspace and the
// plugin cache.
#include "drivers/codex/skills.h"
#include "agent_config/memory/places.h"
#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/plugins.h"
#include "drivers/codex/text_util.h"
#include "drivers/launch/cli_path.h"
#include "platform/folders.h"

namespace tw::codex {

namespace {

std::string_view scope_word(SkillEntryScope scope) {
  switch (scope) {
    case SkillEntryScope::kUser: return "user";
    case SkillEntryScope::kProject: return "workspace";
    case SkillEntryScope::kPlugin: return "plugin";
  }
  return "user";
}

std::string_view scope_name(SkillEntryScope scope) {
  switch (scope) {
    case SkillEntryScope::kUser: return "user";
    case SkillEntryScope::kProject: return "project";
    case SkillEntryScope::kPlugin: return "plugin";
  }
  return "user";
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

nlohmann::ordered_json skill_entry_to_json(const SkillEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["description"] = e.description;
  j["scope"] = scope_name(e.scope);
  j["plugin"] = e.plugin ? nlohmann::ordered_json(*e.plugin) : nlohmann::ordered_json(nullptr);
  j["pluginScope"] = e.plugin_scope ? nlohmann::ordered_json(scope_name(*e.plugin_scope)) : nlohmann::ordered_json(nullptr);
  j["originPath"] = e.origin_path;
  j["enabled"] = e.enabled;
  return j;
}

std::string codex_skill_name(std::string_view raw, std::string_view folder_name) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  if (text.rfind("---\n", 0) != 0) return std::string(folder_name);
  size_t close = text.find("\n---", 3);
  if (close == std::string::npos) return std::string(folder_name);
  std::string_view front = std::string_view(text).substr(4, close > 4 ? close - 4 : 0);
  std::string found;
  for_each_line(front, [&](std::string_view line, size_t) {
    if (!found.empty()) return;
    std::string l = detail::trimmed(line);
    if (l.rfind("name:", 0) != 0) return;
    std::string value = detail::trimmed(strip_quotes(detail::trimmed(std::string_view(l).substr(5))));
    if (!value.empty()) found = std::move(value);
  });
  return found.empty() ? std::string(folder_name) : found;
}

std::vector<SkillEntry> scan_codex_skill_dir(const fs::path& dir, SkillEntryScope scope,
                                             const std::optional<std::string>& plugin) {
  std::vector<SkillEntry> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  // The palette's listing: real folders only (no links out of the skills folder), names
  // that are valid text and not hidden, each holding a plain SKILL.md; sorted by name.
  auto listing = palette::read_skill_entry(dir, false, ec);
  if (!listing) {
    log_line("[codex::skills]", "read_dir " + dir.string() + " failed: " + ec.message());
    return out;
  }
  for (const auto& [folder_name, folder] : listing->skills) {
    const fs::path skill_md = folder / "SKILL.md";
    std::error_code rec;
    std::string text = read_file(skill_md, rec).value_or("");
    SkillEntry e;
    std::string name = codex_skill_name(text, folder_name);
    e.name = plugin ? *plugin + ":" + name : name;
    e.description = palette::skill_description(text);
    e.scope = scope;
    e.plugin = plugin;
    e.origin_path = lossy_utf8(skill_md.string());
    e.id = std::string(scope_word(scope)) + "|" + e.origin_path;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<SkillEntry> list_codex_skills_in(const fs::path& codex_home, const std::optional<fs::path>& user_home,
                                             const std::optional<fs::path>& workspace_root) {
  std::vector<SkillEntry> out;
  auto add = [&](std::vector<SkillEntry> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  add(scan_codex_skill_dir(codex_home / "skills", SkillEntryScope::kUser, std::nullopt));
  if (user_home) add(scan_codex_skill_dir(*user_home / ".agents" / "skills", SkillEntryScope::kUser, std::nullopt));
  if (workspace_root) {
    add(scan_codex_skill_dir(*workspace_root / ".codex" / "skills", SkillEntryScope::kProject, std::nullopt));
  }
  add(list_codex_plugin_skills(codex_home));
  return out;
}

std::vector<SkillEntry> list_codex_skills(const std::optional<fs::path>& workspace_root) {
  return list_codex_skills_in(codex::codex_home_dir(), platform::home_dir(), workspace_root);
}

std::map<std::string, std::string> index_codex_skills(const std::vector<SkillEntry>& entries) {
  std::map<std::string, std::string> index;
  for (const auto& e : entries) index[e.name] = e.origin_path;
  return index;
}

}  // namespace tw::codex
