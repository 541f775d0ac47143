// The Kimi Code palette: two built-in commands, what Kimi Code agents advertised, skills.
#include <mutex>
#include <unordered_map>

#include "drivers/kimi/kimi.h"

namespace tw::kimi {

namespace {
std::mutex& source_mu() {
  static std::mutex m;
  return m;
}
std::function<std::vector<AdvertisedCommands>()>& source_fn() {
  static std::function<std::vector<AdvertisedCommands>()> f;
  return f;
}
}  // namespace

void set_kimi_advertised_commands_source(std::function<std::vector<AdvertisedCommands>()> source) {
  std::lock_guard l(source_mu());
  source_fn() = std::move(source);
}

palette::PaletteEntry kimi_builtin_entry(const std::string& name, const std::string& description) {
  palette::PaletteEntry e;
  e.id = "builtin:" + name;
  e.name = name;
  e.description = description;
  e.source = palette::PaletteSource::kBuiltin;
  e.kind = palette::PaletteKind::kCommand;
  return e;
}

std::vector<palette::PaletteEntry> kimi_builtin_palette_entries() {
  return {kimi_builtin_entry("compact", "Compact the conversation context"),
          kimi_builtin_entry("init", "Initialize Kimi Code AGENTS.md directive file")};
}

std::vector<palette::PaletteEntry> build_kimi_palette(const std::optional<fs::path>& project,
                                                      const std::vector<AdvertisedCommands>& advertised,
                                                      const std::vector<KimiSkill>& skills) {
  (void)project;
  auto out = kimi_builtin_palette_entries();
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < out.size(); ++i) at[out[i].name] = i;
  for (const auto& list : advertised) {
    if (list.family != "kimi") continue;
    for (const auto& cmd : list.commands) {
      if (!cmd.is_object() || !cmd.contains("name") || !cmd["name"].is_string()) continue;
      palette::PaletteEntry e;
      e.name = cmd["name"].get<std::string>();
      e.id = "builtin:" + e.name;
      if (cmd.contains("description") && cmd["description"].is_string()) e.description = cmd["description"].get<std::string>();
      e.source = palette::PaletteSource::kBuiltin;
      if (auto it = at.find(e.name); it != at.end()) {
        out[it->second] = std::move(e);
      } else {
        at[e.name] = out.size();
        out.push_back(std::move(e));
      }
    }
  }
  for (const auto& s : skills) {
    if (at.count(s.name) || at.count("skill:" + s.name)) continue;
    palette::PaletteEntry e;
    e.id = "skill:" + s.name;
    e.name = s.name;
    e.description = s.description;
    e.source = palette::PaletteSource::kSkill;
    e.origin_path = s.origin_path;
    e.plugin = s.plugin;
    e.skill_scope = s.scope;
    at[s.name] = out.size();
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<palette::PaletteEntry> kimi_palette_commands(const std::optional<fs::path>& project) {
  std::vector<AdvertisedCommands> advertised;
  {
    std::function<std::vector<AdvertisedCommands>()> f;
    {
      std::lock_guard l(source_mu());
      f = source_fn();
    }
    if (f) advertised = f();
  }
  return build_kimi_palette(project, advertised, list_kimi_skills(project));
}

}  // namespace tw::kimi
