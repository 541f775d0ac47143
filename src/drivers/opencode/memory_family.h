// OpenCode's own configuration folder of the user, where its memory file lives.
#pragma once

#include <filesystem>

namespace tw::opencode {

// $XDG_CONFIG_HOME/opencode when that variable is not blank (joined untrimmed), else
// ~/.config/opencode. Internal "home_dir unavailable" without a home.
std::filesystem::path user_config_dir();

}  // namespace tw::opencode
