// DeepSeek Harness's palette: the skills of the workspace and of the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/palette/family.h"
#include "store/connection.h"

namespace tw::presets {

using PaletteSkills = std::function<std::vector<palette::PaletteEntry>(const std::optional<std::filesystem::path>& root,
                                                                       const std::optional<std::string>& preset)>;
// `task_preset` finds a task's preset (its failure: no preset); `skills` lists the palette
// of a folder and preset. The application passes the real ones.
std::shared_ptr<const palette::FamilyPalette> make_palette(std::function<std::optional<std::string>(int64_t)> task_preset,
                                                           PaletteSkills skills);
// The task's preset from the store (none when the store is gone).
std::function<std::optional<std::string>(int64_t)> store_task_preset(std::weak_ptr<store::StoreHandle> db);
// The workspace's and the user's skills; the preset's own skills folder is not read yet.
std::vector<palette::PaletteEntry> palette_skills(const std::optional<std::filesystem::path>& root,
                                                  const std::optional<std::string>& preset);

}  // namespace tw::presets
