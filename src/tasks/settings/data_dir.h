// Private to the config commands room: the copying pieces of a directory move, exposed
// for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace tw::config_cmds {

// The folder's canonical path when it exists and can be opened, else `p` as given.
std::filesystem::path resolved_form(const std::filesystem::path& p);

// Copies `src` into `dst` (created with its parents): directories recursively, regular
// files overwriting; symbolic links are neither copied nor followed, other special files
// are left out, and `skip_top` names are left out at the top level only. Answers the
// bytes of the files copied. Throws std::filesystem::filesystem_error at the first failure
// (what was copied stays).
uint64_t copy_dir_tree(const std::filesystem::path& src, const std::filesystem::path& dst,
                       const std::vector<std::string>& skip_top);

// Copies the main database of the open connection `source` into the new file `target`
// (created 0600; it must not exist) as one consistent state. The caller must own the
// connection for the duration. Answers the size of the copy. Throws AppError::io.
uint64_t backup_database(sqlite3* source, const std::filesystem::path& target);

}  // namespace tw::config_cmds
