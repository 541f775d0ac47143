// Helpers shared by the files room's own sources; not part of its public header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace tw::files {

namespace fs = std::filesystem;

// lstat succeeds (the name exists, a dangling link included).
bool lexists(const fs::path& p);
// stat succeeds (links followed).
bool stat_ok(const fs::path& p);
// Whether `root`'s names are a leading run of `p`'s names (a path lies inside itself).
bool lies_inside(const fs::path& p, const fs::path& root);
// `rel` split at every "/" and "\" (empty names kept).
std::vector<std::string> split_rel(std::string_view rel);
bool has_dotdot(std::string_view rel);
// `rel` under `root`, "\" read as "/"; the root itself for an empty `rel`.
fs::path join_rel(const fs::path& root, std::string_view rel);
// Invalid "path escapes workspace root: {rel}".
AppError escapes(std::string_view rel);

// read_file_base64 holds a file twice over (bytes and text); larger files are refused.
inline constexpr uint64_t kMaxBase64Read = 256ull << 20;

// `rel` under `root` when it names something that exists inside the root (the tree's
// stricter resolution: no allowance for names not created yet).
fs::path resolve_tree_path(const fs::path& root, std::string_view rel);

}  // namespace tw::files

namespace tw::dispatch {
class Dispatcher;
}

namespace tw::files {

void register_file_commands(dispatch::Dispatcher& d);
void register_tree_commands(dispatch::Dispatcher& d);
void register_open_files_commands(dispatch::Dispatcher& d);
void register_palette_commands(dispatch::Dispatcher& d);

}  // namespace tw::files
