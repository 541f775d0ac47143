// Git for the workspace panel and the per-task code checkpoints. Everything here drives
// the `git` executable (argv vectors, never a shell) and blocks the calling thread, so
// command bodies run it on the blocking pool. Results are plain values owned by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/core/events.h"
#include "platform/fs_watch.h"
#include "store/store.h"

namespace tw::dispatch {
class Dispatcher;
}

namespace tw::git {

// ---------------------------------------------------------------------------------------
// The runner

// Runs `git <args>` in `folder` with LC_ALL=C, GIT_TERMINAL_PROMPT=0 and literal pathspecs
// (a path such as ":(glob)*" is a file name, never pathspec magic), an empty stdin and no
// time limit. Repository-selecting variables inherited from our own environment (GIT_DIR,
// GIT_INDEX_FILE, ...) are removed so a call never lands in another repository.
// Answers stdout decoded as UTF-8 (invalid sequences become U+FFFD), untrimmed.
// Throws AppError::git_not_found when git cannot be started, AppError::git_command with
// git's trimmed stderr on a non-zero exit, and AppError::not_found("folder <path>") when
// `folder` is not an existing directory.
std::string run_git(const std::filesystem::path& folder, std::span<const std::string> args);
std::string run_git(const std::filesystem::path& folder, std::initializer_list<std::string> args);

// Limits for git calls the system starts by itself (the repository watcher's rescans):
// every call gets `-c core.fsmonitor=false`, so a repository's own configuration cannot
// make a file change run a program of its choosing, and a time limit after which git's
// whole process group is killed (the call then fails like a git error).
struct GitAutoLimits {
  std::chrono::milliseconds time_limit{30000};
};
std::string run_git(const std::filesystem::path& folder, std::span<const std::string> args,
                    const GitAutoLimits& limits);

// run_git for commands that only look at the repository (status, diff, log, ls-files, ...).
// Such a call never rewrites the index nor takes its index.lock, so a commit the user makes
// in a terminal at the same moment cannot fail on the lock: optional locks are off
// (GIT_OPTIONAL_LOCKS=0, under which `status` keeps refreshed stat data in memory) and
// diff.autoRefreshIndex is false (porcelain `diff` would otherwise write refreshed stat
// data back whenever it met a file whose stat data changed but whose content did not).
// The answers stay what run_git gives: such a file is left out of `status` and out of
// `diff`'s patch, --stat, --shortstat and --numstat output (it would show in --raw,
// --name-only and --name-status, which callers here must not use through this).
std::string read_git(const std::filesystem::path& folder, std::span<const std::string> args);
std::string read_git(const std::filesystem::path& folder, std::initializer_list<std::string> args);
std::string read_git(const std::filesystem::path& folder, std::span<const std::string> args,
                     const GitAutoLimits& limits);

// AppError::not_git_repo unless "<folder>/.git" exists (a folder or a worktree's file).
void require_git_repo(const std::filesystem::path& folder);

// UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal invalid prefix).
std::string decode_utf8_lossy(std::string_view bytes);

// ---------------------------------------------------------------------------------------
// Repository snapshot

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
  bool operator==(const GitSnapshot&) const = default;
};

// The repository state as seen from `folder`. Never fails: a folder outside any work tree,
// or no git at all, gives the disabled snapshot (a default GitSnapshot); any later git
// step that fails leaves its fields at their fallback.
GitSnapshot scan_git_status(const std::filesystem::path& folder);
// The same with every git call under `limits` (scans nobody asked for).
GitSnapshot scan_git_status(const std::filesystem::path& folder, const GitAutoLimits& limits);

// Lines "name[\tupstream]"; remote "<x>/HEAD" entries are dropped when `is_remote`.
std::vector<GitBranch> parse_branch_lines(std::string_view text, bool is_remote);
// Lines of a text file, 0..5000; stops before the first line that is not UTF-8.
uint64_t count_file_lines(const std::filesystem::path& file);
std::string truncate_diff_text(std::string_view text, std::size_t limit);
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

// ---------------------------------------------------------------------------------------
// Branch, commit and push

// Names and paths reach git's argv as they are, so anything git could read as an option
// is refused first. Branch names: not empty, no leading "-", no "@{" (git would resolve
// "@{-1}" to another branch), no control characters, and accepted unchanged by
// `git check-ref-format --branch`. Throws AppError::invalid("branch name: ...").
void check_branch_name(std::string_view name);
// Worktree paths and base revisions: not empty, no leading "-", no control characters
// (git's porcelain list is line based). Throws AppError::invalid("<what>: ...").
void check_git_argument(std::string_view what, std::string_view value);

// Each begins with the repository test (require_git_repo) and answers the fresh snapshot.
// `track`: create the local branch following "origin/<name>".
GitSnapshot git_checkout_branch(const std::filesystem::path& folder, const std::string& name,
                                bool track);
GitSnapshot git_create_branch(const std::filesystem::path& folder, const std::string& name);
// `add -A`, then `commit -m message`; a failed commit leaves the files staged.
GitSnapshot git_commit_all(const std::filesystem::path& folder, const std::string& message);
// `push` when the branch has an upstream, else `push -u origin <branch>`; a detached HEAD
// without upstream fails with git's symbolic-ref error and pushes nothing.
GitSnapshot git_push_current(const std::filesystem::path& folder);
// The push the current state calls for, decided from the two probes' results.
struct PushPlan {
  std::vector<std::string> args;  // empty when nothing can be pushed
};
PushPlan plan_push(bool has_upstream, const std::optional<std::string>& current_branch);

// Turns the example workspace into a repository with one commit by a fixed author
// (passed with -c for that commit only) unless it already has ".git"; answers the scan.
inline constexpr std::string_view kExampleCommitEmail = "example@tarnwheel.invalid";
GitSnapshot init_example_repo(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------
// Worktrees

// `worktree add path branch` (existing branch or commit; `base` unused) or
// `worktree add -b branch path [base]`; then the exclude entry of a dot-folder worktree
// (".claude/worktrees/x" -> "/.claude/worktrees/") is added to the repository's
// info/exclude. Answers the whole list read again.
std::vector<GitWorktree> add_worktree(const std::filesystem::path& repo, const std::string& path,
                                      const std::string& branch,
                                      const std::optional<std::string>& base, bool create_branch);
std::vector<GitWorktree> remove_worktree(const std::filesystem::path& repo,
                                         const std::string& path, bool force);
// The exclude entry a worktree path calls for, if any.
std::optional<std::string> worktree_exclude_entry(std::string_view path);
// Appends `entry` to the text of an exclude file unless a line (trimmed) already equals it;
// none when the file stays as it is.
std::optional<std::string> exclude_text_with(std::string_view text, std::string_view entry);

// ---------------------------------------------------------------------------------------
// Repository watcher

// Whether a changed path can change the snapshot: anything outside ".git" folders, and
// inside one only HEAD (and its lock), references and linked-worktree records. The index,
// objects and logs are left out, so git's own index refreshes during a scan do not cause
// another scan.
bool git_watch_path_relevant(std::string_view path);

inline constexpr std::chrono::milliseconds kGitWatchQuiet{300};

// Watches one folder tree at a time and calls `on_change` once per burst of relevant
// changes, kGitWatchQuiet after the burst's last one, on its own thread.
class GitWatcher {
 public:
  explicit GitWatcher(std::function<void()> on_change,
                      std::shared_ptr<platform::DebounceClock> clock = platform::steady_debounce_clock(),
                      std::chrono::milliseconds quiet = kGitWatchQuiet);
  ~GitWatcher();
  // Stops watching the previous folder; watches `folder` when it is an existing folder
  // ("[git] watch {} failed: {}" when it cannot be watched). None watches nothing.
  void set_target(const std::optional<std::filesystem::path>& folder);
  std::optional<std::filesystem::path> watched() const;

 private:
  platform::Debouncer debouncer_;
  mutable std::mutex mu_;
  std::unique_ptr<platform::FsWatcher> fs_;
};

struct GitWatchTarget {
  int64_t workspace_id = 0;
  std::filesystem::path folder;
};

// Shared by git_refresh and the watcher's callback. The two locks are never held together.
struct GitWatchState {
  std::mutex target_mu;
  std::optional<GitWatchTarget> target;
  std::mutex watcher_mu;
  std::unique_ptr<GitWatcher> watcher;
};

// The callback: scans the current target (with GitAutoLimits) and emits
// "git/changed" {wsId, snapshot}; nothing without a target.
void emit_git_changed(EventSink& events, GitWatchState& state);
// Creates the watcher (watching nothing) and stores it in `state`.
void start_git_watcher(EventSink& events, const std::shared_ptr<GitWatchState>& state,
                       std::shared_ptr<platform::DebounceClock> clock = platform::steady_debounce_clock());
// Points target and watcher at `folder` of workspace `id`, or at nothing.
void retarget_git_watch(GitWatchState& state, std::optional<int64_t> id,
                        const std::optional<std::string>& folder);

// ---------------------------------------------------------------------------------------
// Changed files (review lists and checkpoint diffs share the record)

struct GitFileChange {
  std::string path;
  std::string status;
  uint64_t insertions = 0;
  uint64_t deletions = 0;
  bool is_untracked = false;
  bool operator==(const GitFileChange&) const = default;
};

// {"path","status","insertions","deletions","isUntracked"} in that order.
nlohmann::ordered_json git_file_change_json(const GitFileChange& c);
nlohmann::ordered_json git_file_changes_json(std::span<const GitFileChange> changes);

// ---------------------------------------------------------------------------------------
// Log graph

struct LogGraphRow {
  bool is_commit = false;  // "commit" or "connector"
  std::string graph;
  // Commit rows only (present, possibly empty); connector rows have none.
  std::optional<std::string> hash, short_hash, subject, author, date, refs, parents;
  bool operator==(const LogGraphRow&) const = default;
};

struct LogGraphPage {
  std::vector<LogGraphRow> rows;
  bool has_more = false;
};

// `git log --all --graph` of `count` commits after the first `skip`, cut into rows. A
// repository without commits gives the empty page; other git failures throw.
LogGraphPage git_log_page(const std::filesystem::path& folder, uint32_t skip, uint32_t count);
LogGraphPage layout_log_graph(std::string_view output, uint32_t count);
// {"rows":[{kind,graph,hash,shortHash,subject,author,date,refs,parents}...],"hasMore"}.
nlohmann::ordered_json log_graph_page_json(const LogGraphPage& page);

// ---------------------------------------------------------------------------------------
// Review diffs

enum class ReviewMode { kUnstaged, kStaged, kBranch, kLastCommit };
// Exact names; anything else is kUnstaged.
ReviewMode parse_review_mode(std::string_view text);

struct ReviewFiles {
  std::vector<GitFileChange> files;
  bool base_missing = false;
};

// None of these fail: a git failure gives an empty list or text.
ReviewFiles review_files_for_mode(const std::filesystem::path& folder, ReviewMode mode);
std::vector<GitFileChange> diff_numstat_files(const std::filesystem::path& folder,
                                              const std::vector<std::string>& extra);
std::vector<GitFileChange> parse_numstat(std::string_view output);
std::vector<GitFileChange> list_untracked_files(const std::filesystem::path& folder);
std::optional<std::string> default_branch_name(const std::filesystem::path& folder);
std::optional<std::string> branch_merge_base(const std::filesystem::path& folder);
std::string review_file_diff_text(const std::filesystem::path& folder, ReviewMode mode,
                                  const std::string& file);
// The added-file hunk of an untracked file's content; none when it is not UTF-8.
std::optional<std::string> untracked_file_hunk(std::string_view content);
// {"files":[...],"baseMissing"}.
nlohmann::ordered_json review_files_json(const ReviewFiles& r);

// ---------------------------------------------------------------------------------------
// Code checkpoint store
//
// One private git directory per task, `<data dir>/checkpoints/<task id>/snap.git`, with its
// own index and refs; its work tree is the task's folder, which need not be a repository.
// The user's repository, index and refs are never read or written. Snapshots are root
// commits filed under refs/tarnwheel/checkpoints/<ordinal>; a restore first files the
// current state under refs/tarnwheel/checkpoints/safety/<unix ms>.

inline constexpr std::string_view kCheckpointRefPrefix = "refs/tarnwheel/checkpoints/";

// Milliseconds since the Unix epoch for safety refs; injectable for tests.
using CheckpointClock = std::function<std::chrono::system_clock::time_point()>;

// Pure path arithmetic; the id is written in decimal (a negative one with its "-"), so it
// can never name another folder.
std::filesystem::path checkpoint_git_dir(const std::filesystem::path& data_dir, int64_t task_id);
// The same under the data directory resolved now (bootstrap override honoured).
std::filesystem::path task_checkpoint_git_dir(int64_t task_id);

// git --git-dir <git_dir> [--work-tree <work_tree>] <args>, run in the work tree (else in
// the git directory), with GIT_INDEX_FILE when `index_file` is given. Errors as run_git.
std::string checkpoint_git(const std::filesystem::path& git_dir,
                           const std::optional<std::filesystem::path>& work_tree,
                           const std::optional<std::filesystem::path>& index_file,
                           std::span<const std::string> args);

// Creates the store unless its HEAD exists: `init --bare`, five config values, and
// info/exclude keeping the store (and the data directory holding it) out of snapshots
// when they lie inside the work tree.
void ensure_checkpoint_repo(const std::filesystem::path& git_dir,
                            const std::filesystem::path& work_tree);
// Tree id of the work tree staged into the store's own index (which it advances).
std::string snapshot_work_tree(const std::filesystem::path& git_dir,
                               const std::filesystem::path& work_tree);
// Tree id through the throwaway index "diff-index.tmp"; the store's index is untouched.
std::string snapshot_work_tree_temp_index(const std::filesystem::path& git_dir,
                                          const std::filesystem::path& work_tree);
// Files the work tree under the ordinal's ref (replacing an older one of that ordinal).
void capture_turn_checkpoint(const std::filesystem::path& git_dir,
                             const std::filesystem::path& work_tree, uint32_t ordinal);
void save_safety_checkpoint(const std::filesystem::path& git_dir,
                            const std::filesystem::path& work_tree,
                            const CheckpointClock& clock = {});
// None when the store or the checkpoint is missing; never throws.
std::optional<std::string> checkpoint_tree_id(const std::filesystem::path& git_dir,
                                              uint32_t ordinal);
// Ascending; empty (and nothing created) when the store does not exist.
std::vector<uint32_t> list_checkpoint_ordinals(const std::filesystem::path& git_dir);
std::vector<uint32_t> parse_checkpoint_ref_lines(std::string_view text);
// Deletes the refs of every ordinal above `ordinal`; a failing deletion is logged and skipped.
void prune_checkpoints_after(const std::filesystem::path& git_dir, uint32_t ordinal);
// Work tree back to checkpoint `ordinal` (ignored files untouched), the previous state kept
// under a safety ref, later ordinals pruned. AppError::not_found("no code checkpoint for
// ordinal N") with nothing changed when there is no such checkpoint.
void restore_checkpoint(const std::filesystem::path& git_dir,
                        const std::filesystem::path& work_tree, uint32_t ordinal,
                        const CheckpointClock& clock = {});
// Both diffs run from the current work tree to checkpoint `ordinal`: they show what a
// restore would change. A missing checkpoint gives "" / an empty list.
std::string checkpoint_file_diff(const std::filesystem::path& git_dir,
                                 const std::filesystem::path& work_tree, uint32_t ordinal,
                                 std::string_view path);
std::vector<GitFileChange> checkpoint_diff_files(const std::filesystem::path& git_dir,
                                                 const std::filesystem::path& work_tree,
                                                 uint32_t ordinal);
// Output parsing of the two diff runs, separated for testing.
std::vector<GitFileChange> parse_checkpoint_diff(std::string_view numstat_z,
                                                 std::string_view name_status_z);
// Deletes `<data dir>/checkpoints/<task id>` with everything in it; nothing to do when it is
// missing. AppError::invalid for a path not shaped like a store; AppError::io on failure.
void remove_checkpoint_store(const std::filesystem::path& git_dir);

// The send paths' entry: takes the turn's checkpoint when `enabled` and an ordinal is
// given; never throws (a failure is one "[checkpoint] capture failed ..." line).
void capture_code_checkpoint(const std::filesystem::path& data_dir, int64_t task_id,
                             const std::filesystem::path& work_dir,
                             std::optional<uint32_t> ordinal, bool enabled);
// The same with `enabled` read from the store's code_checkpoints_enabled setting (a setting
// that cannot be read counts as on). The store is locked only while the setting is read.
void capture_code_checkpoint(const store::StoreHandle& store,
                             const std::filesystem::path& data_dir, int64_t task_id,
                             const std::filesystem::path& work_dir,
                             std::optional<uint32_t> ordinal);

// JSON answer of list_code_checkpoint_ordinals: an array of numbers.
nlohmann::ordered_json checkpoint_ordinals_json(std::span<const uint32_t> ordinals);

// The workspace panel's git commands (refresh, checkout, create branch, commit, push,
// worktree list/add/remove). git_refresh needs GitWatchState as managed state.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::git
