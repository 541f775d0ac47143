// Trash (freedesktop Trash specification)
#pragma once

#include <filesystem>

namespace tw::platform {

// Moves `path` (a file, a folder with everything in it, or a link itself) into the
// user's trash, `$XDG_DATA_HOME/Trash` ("files" plus a ".trashinfo" record in "info"),
// so a file manager can show and restore it. A path on another file system goes to the
// trash at the top of its own mount ("$topdir/.Trash-$uid") instead of being copied.
// Answers the path the entry now has. Throws AppError::io with the reason.
std::filesystem::path move_to_trash(const std::filesystem::path& path);

}  // namespace tw::platform
