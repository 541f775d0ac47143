// What the workspace panel changes in a repository: branches, commits, pushes and
// worktrees, each checked before git sees it and answering the state afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/snapshot.h"

namespace tw::platform {
class CancelToken;
}

namespace tw::git {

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
// Raising `cancel` ends the add or the commit (its hooks included): see run_git.
GitSnapshot git_commit_all(const std::filesystem::path& folder, const std::string& message,
                           const platform::CancelToken* cancel = nullptr);
// `push` when the branch has an upstream, else `push -u origin <branch>`; a detached HEAD
// without upstream fails with git's symbolic-ref error and pushes nothing. Raising
// `cancel` ends the push.
GitSnapshot git_push_current(const std::filesystem::path& folder, const platform::CancelToken* cancel = nullptr);
// The push the current state calls for, decided from the two probes' results.
struct PushPlan {
  std::vector<std::string> args;  // empty when nothing can be pushed
};
PushPlan plan_push(bool has_upstream, const std::optional<std::string>& current_branch);

// Turns the example workspace into a repository with one commit by a fixed author
// (passed with -c for that commit only) unless it already has ".git"; answers the scan.
inline constexpr std::string_view kExampleCommitEmail = "example@tarnwheel.invalid";
GitSnapshot init_example_repo(const std::filesystem::path& folder);
// The same without the scan, for callers that do not show the repository.
void create_example_repo(const std::filesystem::path& folder);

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

}  // namespace tw::git
