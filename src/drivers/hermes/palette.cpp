#include "drivers/hermes/palette.h"

#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tw::hermes {

using Json = nlohmann::json;
using palette::PaletteEntry;

std::vector<PaletteEntry> hermes_builtin_commands() {
  struct Row {
    const char* name;
    const char* description;
    const char* hint;
  };
  static constexpr Row rows[] = {
      {"help", "List available commands", nullptr},
      {"model", "Show current model and provider, or switch models", "model name to switch to"},
      {"tools", "List available tools with descriptions", nullptr},
      {"context", "Show conversation message counts by role", nullptr},
      {"reset", "Clear conversation history", nullptr},
      {"compress", "Compress conversation context", nullptr},
      {"steer", "Inject guidance into the currently running agent turn", "guidance for the active turn"},
      {"queue", "Queue a prompt to run after the current turn finishes", "prompt to run next"},
      {"version", "Show Hermes version", nullptr},
  };
  std::vector<PaletteEntry> out;
  for (const auto& r : rows) {
    PaletteEntry e;
    e.id = std::string("builtin:") + r.name;
    e.name = r.name;
    e.description = r.description;
    e.source = palette::PaletteSource::kBuiltin;
    if (r.hint) e.arg_hint = r.hint;
    e.kind = palette::PaletteKind::kCommand;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Json> hermes_reported_commands(const std::map<int64_t, std::vector<Json>>& lists,
                                           const std::function<bool(int64_t)>& is_hermes_task) {
  std::vector<Json> out;
  for (const auto& [task, commands] : lists) {
    if (!is_hermes_task(task)) continue;
    out.insert(out.end(), commands.begin(), commands.end());
  }
  return out;
}

std::vector<PaletteEntry> build_hermes_palette(const std::vector<Json>& reported,
                                               const std::optional<std::filesystem::path>& hermes_home) {
  std::vector<PaletteEntry> out = hermes_builtin_commands();
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < out.size(); ++i) index[out[i].name] = i;
  for (const auto& c : reported) {
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string()) continue;
    PaletteEntry e;
    e.name = c["name"].get<std::string>();
    e.id = "builtin:" + e.name;
    if (auto d = c.find("description"); d != c.end() && d->is_string()) e.description = d->get<std::string>();
    e.source = palette::PaletteSource::kBuiltin;
    if (auto in = c.find("input"); in != c.end() && in->is_object()) {
      if (auto h = in->find("hint"); h != in->end() && h->is_string()) e.arg_hint = h->get<std::string>();
    }
    if (auto it = index.find(e.name); it != index.end()) {
      out[it->second] = std::move(e);
    } else {
      index[e.name] = out.size();
      out.push_back(std::move(e));
    }
  }
  if (!hermes_home) return out;
  for (auto& skill : palette::scan_skill_dirs(*hermes_home / "skills", std::nullopt, palette::SkillScope::kUser, false)) {
    if (index.contains(skill.name) || index.contains("skill:" + skill.name)) continue;
    skill.id = "skill:" + skill.name;
    skill.source = palette::PaletteSource::kSkill;
    skill.kind = std::nullopt;
    index[skill.name] = out.size();
    out.push_back(std::move(skill));
  }
  return out;
}

}  // namespace tw::hermes
