#include "drivers/opencode/palette_family.h"

#include <unordered_set>

#include "drivers/opencode/opencode.h"

namespace tw::opencode {

std::vector<palette::PaletteEntry> scan_opencode_commands(const fs::path& config_home,
                                                          const std::optional<fs::path>& workspace) {
  std::vector<palette::PaletteEntry> out;
  std::unordered_set<std::string> seen;
  auto take = [&](const fs::path& dir, palette::PaletteSource source) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    std::vector<palette::PaletteEntry> found;
    palette::scan_command_dir(dir, dir, source, std::nullopt, found);
    palette::merge_unseen_entries(std::move(found), out, seen);
  };
  if (workspace) take(*workspace / ".opencode" / "commands", palette::PaletteSource::kProject);
  take(config_home / "opencode" / "commands", palette::PaletteSource::kUser);
  return out;
}

namespace {

class Palette final : public palette::FamilyPalette {
 public:
  Palette(std::function<std::optional<fs::path>()> config_dir, SkillSource skills)
      : config_dir_(std::move(config_dir)), skills_(std::move(skills)) {}
  bool follows_project() const override { return true; }
  std::vector<palette::PaletteEntry> commands(const palette::PaletteQuery& q) const override {
    std::optional<fs::path> config;
    if (config_dir_) config = config_dir_();
    if (!config) return {};
    auto commands = scan_opencode_commands(*config, q.root);
    if (!q.home || !skills_) return commands;
    std::unordered_set<std::string> seen;
    for (const auto& c : commands) seen.insert(c.name);
    for (const auto& skill : skills_(*config, *q.home, q.root)) {
      if (!skill.enabled || !seen.insert(skill.name).second) continue;
      commands.push_back(palette::skill_record_entry(skill));
    }
    return commands;
  }

 private:
  std::function<std::optional<fs::path>()> config_dir_;
  SkillSource skills_;
};

}  // namespace

std::shared_ptr<const palette::FamilyPalette> make_palette(std::function<std::optional<fs::path>()> config_dir,
                                                           SkillSource skills) {
  return std::make_shared<Palette>(std::move(config_dir), std::move(skills));
}

std::vector<palette::SkillRecord> palette_skill_records(const fs::path& config, const fs::path& home,
                                                        const std::optional<fs::path>& root) {
  std::vector<palette::SkillRecord> out;
  for (const auto& skill : collect_opencode_skills(config, home, root)) {
    out.push_back({skill.name, skill.description, skill.path, std::nullopt, skill.scope, skill.enabled});
  }
  return out;
}

}  // namespace tw::opencode
