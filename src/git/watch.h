// The repository watcher: one folder tree at a time, a rescan after each burst of changes
// that can alter the snapshot, and the "git/changed" event it sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/events.h"
#include "git/run_git.h"
#include "platform/fs_watch.h"

namespace tw::git {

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
  // ("[git] watch {} failed: {}" when it cannot be watched). None watches nothing. The git
  // listing of ignored folders runs under `limits`; past them every folder is watched.
  // No lock is held while the new watch is built: of targets set at the same time, the
  // one set last stays.
  void set_target(const std::optional<std::filesystem::path>& folder, const GitAutoLimits& limits = {});
  std::optional<std::filesystem::path> watched() const;

 private:
  platform::Debouncer debouncer_;
  mutable std::mutex mu_;
  std::unique_ptr<platform::FsWatcher> fs_;
  uint64_t generation_ = 0;  // under mu_: the set_target call whose watch may be installed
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
  std::shared_ptr<GitWatcher> watcher;
};

// The callback: scans the current target (with GitAutoLimits) and emits
// "git/changed" {wsId, snapshot}; nothing without a target.
void emit_git_changed(EventSink& events, GitWatchState& state);
// Creates the watcher (watching nothing) and stores it in `state`.
void start_git_watcher(EventSink& events, const std::shared_ptr<GitWatchState>& state,
                       std::shared_ptr<platform::DebounceClock> clock = platform::steady_debounce_clock());
// Points target and watcher at `folder` of workspace `id`, or at nothing; the watcher's
// git listing runs under `limits`.
void retarget_git_watch(GitWatchState& state, std::optional<int64_t> id,
                        const std::optional<std::string>& folder, const GitAutoLimits& limits = {});

}  // namespace tw::git
