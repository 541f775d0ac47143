// The application's folders under the freedesktop base directories, and the checks of
// the environment values they are read from. Only create_private_dir creates anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::platform {

inline constexpr std::string_view kAppIdentifier = "com.tarnwheel.desktop";

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_var(const char* name);
bool is_valid_utf8(std::string_view text);

// $HOME when set and absolute, else the password database entry of the user.
std::optional<std::filesystem::path> home_dir();
// $XDG_*_HOME when set and absolute (relative values are invalid by the base-directory
// rules and ignored), else the documented default below the home folder.
std::optional<std::filesystem::path> xdg_data_home();    // ~/.local/share
std::optional<std::filesystem::path> xdg_config_home();  // ~/.config
std::optional<std::filesystem::path> xdg_state_home();   // ~/.local/state

// The application's own folders; nothing is created.
std::optional<std::filesystem::path> app_data_dir();    // <data home>/com.tarnwheel.desktop
std::optional<std::filesystem::path> app_config_dir();  // <config home>/com.tarnwheel.desktop
std::optional<std::filesystem::path> app_log_dir();     // <state home>/com.tarnwheel.desktop/logs

// Creates `dir` with its missing parents at mode 0700. An existing `dir` loses what its mode
// grants others (0755 becomes 0700) but is never widened: one whose owner lacks read, write
// or search permission (the user narrowed it) is refused as it is. Throws AppError::io.
void create_private_dir(const std::filesystem::path& dir);

}  // namespace tw::platform
