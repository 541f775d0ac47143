// File helpers private to this room: the checks that keep writes inside a session's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tw::session::detail {

namespace fs = std::filesystem;

// True when something exists at `path` (the link itself for a symbolic link).
bool path_exists(const fs::path& path);
bool is_regular_file_nofollow(const fs::path& path);
bool is_dir_nofollow(const fs::path& path);
// "<name>.bak.<ms>" beside `path`.
fs::path bak_sibling(const fs::path& path, int64_t ms);
std::string os_error_text(const std::error_code& ec);
// Copies one file over `to`. Throws AppError::io.
void copy_file_over(const fs::path& from, const fs::path& to);

}  // namespace tw::session::detail
