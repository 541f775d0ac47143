// Ids that become file names, and files rewritten whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tw::session {

namespace fs = std::filesystem;

// Throws AppError::invalid unless `id` can be one path component: not empty, not "." or
// "..", no "/", "\" or NUL. `what` names the id in the message ("session id").
void check_file_name_id(std::string_view id, std::string_view what);
bool is_file_name_id(std::string_view id);

// Writes `content` to `tmp` (a sibling of `target`), flushes it to disk and renames it
// over `target`, keeping target's permission bits when it exists. Throws AppError::io.
void replace_file_contents(const fs::path& target, const fs::path& tmp, std::string_view content);
// Copies a folder's tree; symbolic links inside are skipped (logged), never followed.
// Throws AppError::io.
void copy_dir_recursive(const fs::path& source, const fs::path& target);

// Milliseconds since the Unix epoch. Replaceable so tests can fix the backup names.
using Clock = std::function<int64_t()>;
int64_t system_now_ms();

}  // namespace tw::session
