// Helpers shared by the files room's own sources; not part of its public header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/core.h"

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
void register_clipboard_commands(dispatch::Dispatcher& d);

// ---- clipboard file lists ----

struct ClipboardFiles {
  std::vector<std::string> paths;
  bool cut = false;
};
// "file://" and the path with everything but unreserved characters percent-encoded.
std::string file_uri(const std::string& path);
// The local path of a file URI (no host or "localhost"); none for other schemes, other
// hosts, bad escapes or an escaped NUL.
std::optional<std::string> path_from_uri(std::string_view uri);
// One URI a line, "#" lines skipped, URIs that name no local file dropped.
std::vector<std::string> parse_uri_list(std::string_view text);
// GNOME's form decides copy or cut when it names files; else the plain list, as a copy.
ClipboardFiles parse_clipboard_texts(const std::optional<std::string>& gnome, const std::optional<std::string>& uri_list);
// The uri-list text and GNOME's text for a list of paths.
std::pair<std::string, std::string> clipboard_texts_for(const std::vector<std::string>& paths, bool cut);
// "a - 副本.txt" for n = 1, "a - 副本 (n).txt" after.
std::string copy_name(const std::string& name, int n);
std::string sanitize_file_name(std::string_view name);
// Copies (or moves, when cut) the clipboard's files into `target`; paths answered relative
// to `root`. Refuses a folder pasted into itself or below itself before copying anything.
std::vector<std::string> paste_into(const fs::path& root, const fs::path& target, const ClipboardFiles& clip);

}  // namespace tw::files
