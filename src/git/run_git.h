// Running git: the one way this room starts the `git` executable, the limits of calls the
// system starts by itself, and the read-only form that never takes the index lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/core/core.h"

namespace tw::platform {
class CancelToken;
class OrphanGuard;
}

namespace tw::git {

// Every git call from here on runs contained by `guard`, as the agents do: what git starts
// (hooks, credential and transport helpers), even in a session of its own, ends with the
// program however it ends. Set once at start-up; without it git runs uncontained.
void contain_git_children(std::shared_ptr<platform::OrphanGuard> guard);

// Runs `git <args>` in `folder` with LC_ALL=C, GIT_TERMINAL_PROMPT=0 and literal pathspecs
// (a path such as ":(glob)*" is a file name, never pathspec magic), an empty stdin and no
// time limit. Repository-selecting variables inherited from our own environment (GIT_DIR,
// GIT_INDEX_FILE, ...) are removed so a call never lands in another repository.
// This form is for the writing commands the user asks for (commit, push, checkout): they
// run the repository's hooks. Every call the program makes on its own goes through
// read_git or the GitAutoLimits form, which run none.
// Answers stdout decoded as UTF-8 (invalid sequences become U+FFFD), untrimmed.
// Throws AppError::git_not_found when git cannot be started, AppError::git_command with
// git's trimmed stderr on a non-zero exit, and AppError::not_found("folder <path>") when
// `folder` is not an existing directory.
std::string run_git(const std::filesystem::path& folder, std::span<const std::string> args);
std::string run_git(const std::filesystem::path& folder, std::initializer_list<std::string> args);
// As run_git, for a call the user may end early: raising `cancel` kills git's whole tree
// (hooks, transport helpers) and the call fails with AppError::git_command(kGitCancelled).
// A git that finished before the kill reached it answers as it would have.
inline constexpr std::string_view kGitCancelled = "已取消";
std::string run_git(const std::filesystem::path& folder, std::span<const std::string> args,
                    const platform::CancelToken& cancel);

// Limits for git calls the system starts by itself (refreshes, reviews, the log, listings,
// the watcher's rescans, checkpoints): every such call gets `-c core.fsmonitor=false` and
// `-c core.hooksPath=/dev/null`, so a repository's own configuration cannot make a look at
// it run a program of its choosing, never descends into a submodule's work tree (whose
// own configuration would name filters of its own), and has a time limit after which
// git's whole process group is killed and the call fails with a GitTimedOut that names
// the folder. A call without limits of its own gets the process-wide limit.
// `deadline`, when set, bounds every call of one piece of work together: a repository
// that makes git wait (a configuration that includes a FIFO) costs one limit, not one per
// call, and a call that would start after it fails at once.
std::chrono::milliseconds git_auto_time_limit();
// Sets the process-wide limit (start-up reads it once; tests shorten it).
void set_git_auto_time_limit(std::chrono::milliseconds limit);
struct GitAutoLimits {
  std::chrono::milliseconds time_limit = git_auto_time_limit();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Limits whose deadline is one time limit from now.
  static GitAutoLimits one_budget();
};
std::string run_git(const std::filesystem::path& folder, std::span<const std::string> args,
                    const GitAutoLimits& limits);

// The failure of an automatic call that ran out of time (or could not start because the
// program is ending): an AppError::git_command whose text names the folder. Work that
// combines several calls stops at it instead of falling back to more calls of the same
// repository.
class GitTimedOut : public AppError {
 public:
  explicit GitTimedOut(AppError e) : AppError(std::move(e)) {}
};

// Ends the automatic calls for good (the exit path): running ones are killed with their
// process groups at once, and every later one fails without starting git.
void end_automatic_git_calls();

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

}  // namespace tw::git
