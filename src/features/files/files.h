// Workspace files for the front end: the root and confinement rules every file command
// shares, the safe writes, the file commands themselves, the one-level directory tree, the
// files palette and its watch, the watch on open files, and the clipboard's file lists.
// Everything here blocks the calling thread on the file system. Paths returned are owned by
// the caller; nothing is cached between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dispatch/dispatcher.h"
#include "store/connection.h"

namespace tw::files {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Roots, confinement and safe writes

enum class RootOrder { kWorktreeFirst, kLookupFirst };

// The folder a workspace-relative command works in: `worktree` when it names an existing
// folder, else the workspace's stored path. kLookupFirst fails on an unknown id even when
// the worktree would do. Errors: NotFound "workspace {id}", or the store's own.
fs::path workspace_root_dir(const store::StoreHandle& store, int64_t ws_id,
                            const std::optional<std::string>& worktree, RootOrder order);

// `rel` joined under `root` ("/" and "\" both separate; empty names the root itself) when
// what it names stays inside the root once every link is resolved. A path that does not
// exist yet is judged by its nearest existing ancestor, so a missing name below a link
// that leaves the root is refused too. Answers the joined (not the resolved) path.
// Errors: Invalid "path escapes workspace root: {rel}".
fs::path resolve_workspace_path(const fs::path& root, std::string_view rel);

// Before creating `target` (and maybe missing folders above it): its nearest existing
// ancestor must lie inside `root`. Errors: Invalid "path escapes workspace root".
void check_new_path_inside(const fs::path& root, const fs::path& target);

// Replaces `target` with `bytes` through a flushed temporary sibling renamed over it;
// an existing file keeps its mode and no temporary file is left behind on failure.
// Errors: Invalid "no parent dir for {target}", Io "write {target}: {error}".
void write_file_atomic(const fs::path& target, std::string_view bytes);

// Copies an existing `target` to "{name}.bak" beside it (replacing an older backup).
// Nothing happens when the target does not exist. Errors: Io "backup {} -> {}: {}".
void backup_before_write(const fs::path& target);

// Writes `content` to the absolute path `target`, whose folder must already exist.
// Errors: Invalid "expected absolute path, got: {}", "no parent dir for {}",
// "parent dir does not exist: {}"; those of write_file_atomic.
void write_text_abs_checked(std::string_view target, std::string_view content);

// ---------------------------------------------------------------------------------------
// Pure pieces of the file commands

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// The same text appended to `out`.
void base64_append(std::string& out, std::string_view bytes);
// Canonical standard Base64 only. On failure `error` holds the decoder's text:
// "Invalid symbol {byte}, offset {pos}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {pos}." or "Invalid padding".
std::optional<std::string> base64_decode(std::string_view text, std::string* error);

// The MIME type of a file name by its extension (ASCII case ignored);
// "application/octet-stream" when it has none or an unknown one.
std::string mime_for_path(const fs::path& path);

// Text reads refuse files larger than this instead of filling the memory with them.
inline constexpr uint64_t kMaxTextRead = 64ull << 20;

// The bytes as text, or nullopt when they are binary: a zero byte in the first 8,192
// bytes, or anything that is not UTF-8.
bool looks_binary(std::string_view bytes);

// ---------------------------------------------------------------------------------------
// Directory tree

struct DirEntry {
  std::string name;
  std::string rel_path;
  bool is_dir = false;
  bool is_ignored = false;
};

inline constexpr size_t kDirListCap = 5000;

// One level of `rel` under `root`: ignore marks from the .gitignore files on the way down
// and .git/info/exclude, folders first, names compared with ASCII letters lowered, cut at
// kDirListCap entries plus one marker entry.
std::vector<DirEntry> read_workspace_dir(const fs::path& root, std::string_view rel);
nlohmann::ordered_json dir_entries_json(const std::vector<DirEntry>& entries);

// ---------------------------------------------------------------------------------------
// Files palette

struct FileHit {
  std::string rel_path;  // "/"-separated, below the root
  std::string name;
  std::string abs_path;  // the root as given, "/", rel_path
};

inline constexpr size_t kFilesPaletteCap = 50000;

// The folder names the palette never enters (nor rescans for), compared exactly.
bool is_pruned_name(std::string_view name);

// Every plain file below `root`, depth first in the order the system lists folders, links
// not followed, pruned folders skipped, at most kFilesPaletteCap. Never fails: unreadable
// folders are logged and passed over.
std::vector<FileHit> scan_workspace_files(const fs::path& root);
nlohmann::ordered_json file_hits_json(const std::vector<FileHit>& hits);

// ---------------------------------------------------------------------------------------
// What the shell lends the file commands. Managed state; the program sets it up around its
// server and the desktop opener, tests around fakes. Each hook answers false on failure.

struct DesktopHooks {
  // Lets the asset route serve every regular file below `dir`.
  std::function<bool(const fs::path& dir)> allow_asset_dir;
  // Lets the asset route serve exactly this file.
  std::function<bool(const fs::path& file)> allow_asset_file;
  // Opens a folder or file with the desktop's default handler, without waiting.
  std::function<bool(const std::string& path)> open_path;
};

// The file commands, the tree commands, the clipboard commands (clipboard_read_files,
// clipboard_write_files, paste_files_into, save_clipboard_file: the window's GTK clipboard,
// refused in headless mode), list_files and refresh_files (whose watch emits
// "files/changed" with a fresh list 300 ms after the last change), open_files_watch_set (whose watch emits
// "openfiles/changed" with the sorted paths of the open files that changed, 200 ms after
// the last change) and clipboard_has_files.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::files
