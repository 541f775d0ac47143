// The repository watcher: file-system events in the folder of the last refresh, filtered,
// debounced, and answered with one rescan and one "git/changed" event.
#include "git/git.h"

namespace tw::git {

namespace fs = std::filesystem;

bool git_watch_path_relevant(std::string_view path) {
  const auto has = [&](std::string_view needle) { return path.find(needle) != std::string_view::npos; };
  if (!has("/.git/") && !has("\\.git\\")) return true;
  return has("/.git/HEAD") || has("\\.git\\HEAD") || has("/.git/refs/") || has("\\.git\\refs\\") ||
         has("/.git/worktrees/") || has("\\.git\\worktrees\\");
}

GitWatcher::GitWatcher(std::function<void()> on_change, std::shared_ptr<platform::DebounceClock> clock,
                       std::chrono::milliseconds quiet)
    : debouncer_(quiet, std::move(on_change), std::move(clock)) {}

GitWatcher::~GitWatcher() {
  // The file-system watcher pokes the debouncer: it goes first.
  std::lock_guard lock(mu_);
  fs_.reset();
}

void GitWatcher::set_target(const std::optional<fs::path>& folder) {
  std::lock_guard lock(mu_);
  fs_.reset();
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return;
  try {
    fs_ = std::make_unique<platform::FsWatcher>(*folder, [this](const platform::FsEvent& e) {
      // An overflow lost events of unknown paths: treat it as a change.
      if (e.kind == platform::FsEvent::Kind::kOverflow || git_watch_path_relevant(e.path)) {
        debouncer_.poke();
      }
    });
  } catch (const std::exception& e) {
    log_line("[git]", "watch " + folder->string() + " failed: " + e.what());
  }
}

std::optional<fs::path> GitWatcher::watched() const {
  std::lock_guard lock(mu_);
  if (!fs_) return std::nullopt;
  return fs_->root();
}

void emit_git_changed(EventSink& events, GitWatchState& state) {
  std::optional<GitWatchTarget> target;
  {
    std::lock_guard lock(state.target_mu);
    target = state.target;
  }
  if (!target) return;
  // Nobody asked for this scan: it runs with fsmonitor off and a time limit.
  const GitSnapshot snapshot = scan_git_status(target->folder, GitAutoLimits{});
  nlohmann::ordered_json payload;
  payload["wsId"] = target->workspace_id;
  payload["snapshot"] = git_snapshot_json(snapshot);
  try {
    events.emit_ordered("git/changed", payload);
  } catch (const std::exception& e) {
    log_line("[git]", std::string("emit git/changed failed: ") + e.what());
  }
}

void start_git_watcher(EventSink& events, const std::shared_ptr<GitWatchState>& state,
                       std::shared_ptr<platform::DebounceClock> clock) {
  std::weak_ptr<GitWatchState> weak = state;
  auto watcher = std::make_unique<GitWatcher>(
      [&events, weak] {
        if (auto s = weak.lock()) emit_git_changed(events, *s);
      },
      std::move(clock));
  std::unique_ptr<GitWatcher> old;
  std::lock_guard lock(state->watcher_mu);
  old = std::move(state->watcher);
  state->watcher = std::move(watcher);
}

void retarget_git_watch(GitWatchState& state, std::optional<int64_t> id,
                        const std::optional<std::string>& folder) {
  {
    std::lock_guard lock(state.target_mu);
    if (folder && id) {
      state.target = GitWatchTarget{*id, fs::path(*folder)};
    } else {
      state.target.reset();
    }
  }
  std::lock_guard lock(state.watcher_mu);
  if (state.watcher) {
    state.watcher->set_target(folder && id ? std::optional<fs::path>(*folder) : std::nullopt);
  }
}

}  // namespace tw::git
