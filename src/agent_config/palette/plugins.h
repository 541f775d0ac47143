// Installed plugins of a settings-file family: which are installed and enabled, the
// highest version folder of each, and the commands and skills they bring.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/palette/entry.h"

namespace tw::palette {

namespace fs = std::filesystem;

// Plugins. A key is "<plugin folder>@<marketplace folder>".
std::set<std::string> read_enabled_plugins(const std::vector<fs::path>& settings_files);
std::optional<std::set<std::string>> read_installed_plugins_file(const fs::path& path);
std::optional<std::set<std::string>> read_installed_plugins(const fs::path& plugins_dir);
std::set<std::string> active_plugin_set(const std::optional<std::set<std::string>>& installed,
                                        const std::set<std::string>& enabled);
// Strict SemVer 2.0.0 text ("1.2.3-rc.1+b"): three numbers without leading zeros.
bool is_semver(std::string_view s);
// <0, 0, >0 by SemVer precedence, build metadata compared last as text.
int compare_semver(std::string_view a, std::string_view b);
// The sub-folder holding the highest version (SemVer names first, the rest in descending
// byte order); links are not taken.
std::optional<fs::path> first_sorted_subdir(const fs::path& folder);
std::string sanitize_skill_name(std::string_view s);
std::vector<PaletteEntry> scan_plugin_commands(const fs::path& cache,
                                               const std::optional<std::set<std::string>>& active);
// `manifest`: where a plugin's manifest lies in its version folder; the manifest's
// "skills" (a path or a list of paths inside the folder) adds skill roots.
std::vector<PaletteEntry> scan_plugin_skills(const fs::path& cache,
                                             const std::optional<std::set<std::string>>& active,
                                             const fs::path& manifest);

}  // namespace tw::palette
