// OpenCode's palette: the commands of the application's own OpenCode configuration, then
// the enabled skills OpenCode sees whose names no command took.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "agent_config/palette/palette.h"

namespace tw::opencode {

namespace fs = std::filesystem;

using SkillSource = std::function<std::vector<palette::SkillRecord>(const fs::path& config, const fs::path& home,
                                                                    const std::optional<fs::path>& root)>;
// `config_dir` finds the configuration folder (none: an empty palette); `skills` lists the
// skills (none: the commands only). The application passes the real ones.
std::shared_ptr<const palette::FamilyPalette> make_palette(std::function<std::optional<fs::path>()> config_dir,
                                                           SkillSource skills);
// The workspace's .opencode/commands (source project), then <config home>/opencode/commands
// (source user); the first of a name wins.
std::vector<palette::PaletteEntry> scan_opencode_commands(const fs::path& config_home,
                                                          const std::optional<fs::path>& workspace);
// The skills OpenCode sees, as palette records.
std::vector<palette::SkillRecord> palette_skill_records(const fs::path& config, const fs::path& home,
                                                        const std::optional<fs::path>& root);

}  // namespace tw::opencode
