#include "drivers/dsh/palette_family.h"

#include "agent_config/palette/palette.h"
#include "drivers/dsh/presets.h"
#include "store/tasks.h"

namespace tw::presets {

namespace {

palette::SkillScope skill_scope(const std::string& scope) {
  return scope == "workspace" ? palette::SkillScope::kWorkspace : palette::SkillScope::kUser;
}

class Palette final : public palette::FamilyPalette {
 public:
  Palette(std::function<std::optional<std::string>(int64_t)> task_preset, PaletteSkills skills)
      : task_preset_(std::move(task_preset)), skills_(std::move(skills)) {}
  std::vector<palette::PaletteEntry> commands(const palette::PaletteQuery& q) const override {
    if (!skills_) return {};
    std::optional<std::string> preset;
    if (q.task_id && task_preset_) {
      try {
        preset = task_preset_(*q.task_id);
      } catch (const std::exception&) {
        // A task that cannot be loaded has no preset.
      }
    }
    return skills_(q.root, preset);
  }

 private:
  std::function<std::optional<std::string>(int64_t)> task_preset_;
  PaletteSkills skills_;
};

}  // namespace

std::shared_ptr<const palette::FamilyPalette> make_palette(std::function<std::optional<std::string>(int64_t)> task_preset,
                                                           PaletteSkills skills) {
  return std::make_shared<Palette>(std::move(task_preset), std::move(skills));
}

std::function<std::optional<std::string>(int64_t)> store_task_preset(std::weak_ptr<store::StoreHandle> db) {
  return [db](int64_t task_id) -> std::optional<std::string> {
    auto handle = db.lock();
    if (!handle) return std::nullopt;
    return store::get_task(*handle->lock(), task_id).dsh_preset;
  };
}

std::vector<palette::PaletteEntry> palette_skills(const std::optional<std::filesystem::path>& root,
                                                  const std::optional<std::string>&) {
  std::vector<palette::PaletteEntry> out;
  for (const auto& skill : list_dsh_skills(root)) {
    out.push_back(palette::skill_record_entry(
        {skill.name, skill.description, skill.path, std::nullopt, skill_scope(skill.scope), true}));
  }
  return out;
}

}  // namespace tw::presets
