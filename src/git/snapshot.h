// The repository snapshot the workspace panel shows: branches, worktrees, counts and
// changed files, read from one folder, and its JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "git/run_git.h"
#include "store/connection.h"

namespace tw::git {

struct GitWorktree {
  std::string path;  // as git prints it (native separators on this platform)
  std::optional<std::string> branch;  // short name; none when detached
  std::optional<std::string> head;    // first 8 characters of the commit id
  bool is_main = false;
  bool operator==(const GitWorktree&) const = default;
};

struct GitBranch {
  std::string name;
  bool is_remote = false;
  std::optional<std::string> upstream;
  std::optional<std::string> worktree_path;  // linked worktree that has it checked out
  bool operator==(const GitBranch&) const = default;
};

struct GitSnapshot {
  bool enabled = false;
  std::optional<std::string> current;
  bool detached = false;
  std::optional<std::string> detached_sha;
  std::vector<GitBranch> locals;
  std::vector<GitBranch> remotes;
  uint64_t dirty_count = 0;
  uint64_t ahead_count = 0;
  uint64_t unpushed_count = 0;
  bool has_upstream = false;
  bool has_remote = false;
  uint64_t insertions = 0;
  uint64_t deletions = 0;
  uint64_t working_insertions = 0;
  uint64_t working_deletions = 0;
  std::vector<std::string> dirty_files;  // first 50 changed entries
  std::vector<GitWorktree> worktrees;
  // Outside a work tree: why, in git's words, when the folder holds a repository (a ".git"
  // in it or above it) that git cannot read; none for a folder that is not a repository.
  std::optional<std::string> error;
  bool operator==(const GitSnapshot&) const = default;
};

// The repository state as seen from `folder`. A folder outside any work tree gives the
// disabled snapshot (a default GitSnapshot), with git's reason in `error` when the folder
// holds a repository git cannot read (or git is missing); any later git step that
// fails leaves its fields at their fallback. The one failure is a repository that keeps git
// waiting: the scan's calls share one time limit, and once it has passed the scan throws
// GitTimedOut naming the folder.
GitSnapshot scan_git_status(const std::filesystem::path& folder);
// The same with every git call under `limits`.
GitSnapshot scan_git_status(const std::filesystem::path& folder, const GitAutoLimits& limits);

// Lines "name[\tupstream]"; remote "<x>/HEAD" entries are dropped when `is_remote`.
std::vector<GitBranch> parse_branch_lines(std::string_view text, bool is_remote);
// Lines of a text file, 0..5000; stops before the first line that is not UTF-8.
uint64_t count_file_lines(const std::filesystem::path& file);
std::string truncate_diff_text(std::string_view text, std::size_t limit);
// What truncate_diff_text puts after the kept part: a line feed and the notice line.
std::string diff_truncation_notice(std::size_t limit);
std::vector<std::string> nonblank_output_lines(std::string_view text);

// `git worktree list --porcelain` in `folder`, bare entries left out; the first kept entry
// is the main one. Errors are run_git's.
std::vector<GitWorktree> list_worktrees(const std::filesystem::path& folder);
std::vector<GitWorktree> parse_worktree_list(std::string_view porcelain);

// JSON forms with the keys in the order the front end documents (ordered_json; converting
// to nlohmann::json keeps the values and sorts the keys).
nlohmann::ordered_json git_branch_json(const GitBranch& b);
nlohmann::ordered_json git_worktree_json(const GitWorktree& w);
nlohmann::ordered_json git_snapshot_json(const GitSnapshot& s);
// The JSON text every snapshot-answering command sends.
std::string serialize_git_snapshot(const GitSnapshot& s);

// The workspace's folder by id: none without an id or when no workspace has it; the
// store's error (Io) otherwise. Locks the store for the one listing only.
std::optional<std::string> git_workspace_path(const store::StoreHandle& store,
                                              std::optional<int64_t> workspace_id);
// As above, with an existing directory `worktree_path` taking the workspace's place.
std::optional<std::string> git_repo_dir(const store::StoreHandle& store,
                                        std::optional<int64_t> workspace_id,
                                        const std::optional<std::string>& worktree_path);

}  // namespace tw::git
