// Code checkpoint store
//
// One private git directory per task, `<data dir>/checkpoints/<task id>/snap.git`, with its
// own index and refs; its work tree is the task's folder, which need not be a repository.
// The user's repository, index and refs are never read or written. Snapshots are root
// commits filed under refs/tarnwheel/checkpoints/<ordinal>; a restore first files the
// current state under refs/tarnwheel/checkpoints/safety/<unix ms>.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "git/file_change.h"
#include "store/connection.h"

namespace tw::git {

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
// restore would change (a file made since is deleted). A missing checkpoint is refused as
// restore_checkpoint refuses it.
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
// given. Never throws: a failure is one "[checkpoint] capture failed ..." line and its
// reason is answered, for the window; the ordinal then has no checkpoint, not even one an
// earlier send of that ordinal left.
std::optional<std::string> capture_code_checkpoint(const std::filesystem::path& data_dir,
                                                   int64_t task_id,
                                                   const std::filesystem::path& work_dir,
                                                   std::optional<uint32_t> ordinal, bool enabled);
// The same with `enabled` read from the store's code_checkpoints_enabled setting (a setting
// that cannot be read counts as on). The store is locked only while the setting is read.
std::optional<std::string> capture_code_checkpoint(const store::StoreHandle& store,
                                                   const std::filesystem::path& data_dir,
                                                   int64_t task_id,
                                                   const std::filesystem::path& work_dir,
                                                   std::optional<uint32_t> ordinal);

// JSON answer of list_code_checkpoint_ordinals: an array of numbers.
nlohmann::ordered_json checkpoint_ordinals_json(std::span<const uint32_t> ordinals);

}  // namespace tw::git
