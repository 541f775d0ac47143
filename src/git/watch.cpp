// The repository watcher: file-system events in the folder of the last refresh, filtered,
// debounced, and answered with one rescan and one "git/changed" event.
#include "base/core/core.h"
#include "git/run_git.h"
#include "git/snapshot.h"
#include "git/watch.h"

#include <atomic>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace tw::git {

namespace fs = std::filesystem;

bool git_watch_path_relevant(std::string_view path) {
  const auto has = [&](std::string_view needle) { return path.find(needle) != std::string_view::npos; };
  if (!has("/.git/") && !has("\\.git\\")) return true;
  return has("/.git/HEAD") || has("\\.git\\HEAD") || has("/.git/refs/") || has("\\.git\\refs\\") ||
         has("/.git/worktrees/") || has("\\.git\\worktrees\\");
}

namespace {

// Which folders get no watch: what git ignores (a dependency or build tree can hold tens of
// thousands of folders, and each watch comes out of the user's own inotify limit) and,
// inside an administrative ".git" folder, everything but the references and the linked
// worktrees' records, the only places there whose changes the filter lets through.
class WatchSkip {
 public:
  WatchSkip(const fs::path& root, const GitAutoLimits& limits) : root_(root.string()) {
    // Folders ignored when the watch starts come from one listing; folders made later are
    // asked about one by one (the contents of an ignored one are then never visited).
    try {
      const std::vector<std::string> args = {"ls-files", "-z", "--others", "--ignored", "--exclude-standard",
                                             "--directory"};
      std::string out = read_git(root, args, limits);
      size_t start = 0;
      while (start < out.size()) {
        size_t end = out.find('\0', start);
        if (end == std::string::npos) end = out.size();
        std::string_view entry(out.data() + start, end - start);
        if (entry.size() > 1 && entry.back() == '/') {
          ignored_.insert(root_ + "/" + std::string(entry.substr(0, entry.size() - 1)));
        }
        start = end + 1;
      }
    } catch (const std::exception&) {
      // Not a repository, or git failed: every folder is watched, as before the listing.
      listed_ = false;
    }
  }

  bool operator()(const fs::path& folder) {
    const std::string p = folder.string();
    if (auto pos = p.rfind("/.git/"); pos != std::string::npos) {
      std::string_view rest = std::string_view(p).substr(pos + 6);
      std::string_view first = rest.substr(0, rest.find('/'));
      return first != "refs" && first != "worktrees";
    }
    if (p.size() >= 5 && p.compare(p.size() - 5, 5, "/.git") == 0) return false;
    if (ignored_.count(p)) return true;
    if (!started_ || !listed_) return false;
    // A folder made after the watch started (an install, a build). Git is asked once per
    // new tree, about its top folder: the folders found inside one it does not ignore are
    // watched without asking, or a large new tree would cost one git run per folder.
    {
      std::lock_guard lock(mu_);
      if (fresh_.count(folder.parent_path().string())) {
        fresh_.insert(p);
        return false;
      }
    }
    std::string rel = p.size() > root_.size() ? p.substr(root_.size() + 1) : p;
    // ls-files rather than check-ignore: the runner's literal pathspecs are refused there.
    try {
      const std::vector<std::string> args = {"ls-files", "-z", "--others", "--ignored", "--exclude-standard",
                                             "--directory", "--", rel};
      const std::string out = read_git(root_, args, GitAutoLimits{});
      const std::string whole = rel + "/";
      size_t start = 0;
      while (start < out.size()) {
        size_t end = out.find('\0', start);
        if (end == std::string::npos) end = out.size();
        if (std::string_view(out).substr(start, end - start) == whole) return true;
        start = end + 1;
      }
      std::lock_guard lock(mu_);
      fresh_.insert(p);
      return false;
    } catch (const std::exception&) {
      return false;
    }
  }

  void started() { started_ = true; }

 private:
  std::string root_;
  std::unordered_set<std::string> ignored_;
  bool listed_ = true;
  std::mutex mu_;
  // Folders made after the watch started that git does not ignore.
  std::unordered_set<std::string> fresh_;
  // Read on the watcher's thread after the constructor's walk.
  std::atomic<bool> started_{false};
};

}  // namespace

GitWatcher::GitWatcher(std::function<void()> on_change, std::shared_ptr<platform::DebounceClock> clock,
                       std::chrono::milliseconds quiet)
    : debouncer_(quiet, std::move(on_change), std::move(clock)) {}

GitWatcher::~GitWatcher() {
  // The file-system watcher pokes the debouncer: it goes first.
  std::lock_guard lock(mu_);
  fs_.reset();
}

void GitWatcher::set_target(const std::optional<fs::path>& folder, const GitAutoLimits& limits) {
  std::error_code ec;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // The folder of the last refresh keeps its watch (unless its root went away): building
    // it walks the whole tree, which a refresh must not pay each time.
    if (fs_ && folder && fs_->root() == *folder && fs_->watched_folders() > 0 && fs::is_directory(*folder, ec)) {
      return;
    }
    fs_.reset();
    generation = ++generation_;
  }
  if (!folder || !fs::is_directory(*folder, ec)) return;
  // Built without the lock: the listing asks git, which a hostile repository can keep
  // waiting up to its limit, and the walk covers the whole tree; another target set
  // meanwhile must not wait for either.
  std::unique_ptr<platform::FsWatcher> built;
  try {
    auto skip = std::make_shared<WatchSkip>(*folder, limits);
    built = std::make_unique<platform::FsWatcher>(
        *folder,
        [this](const platform::FsEvent& e) {
          // An overflow lost events of unknown paths: treat it as a change.
          if (e.kind == platform::FsEvent::Kind::kOverflow || git_watch_path_relevant(e.path)) {
            debouncer_.poke();
          }
        },
        [skip](const fs::path& p) { return (*skip)(p); });
    skip->started();
  } catch (const std::exception& e) {
    log_line("[git]", "watch " + folder->string() + " failed: " + e.what());
    return;
  }
  std::lock_guard lock(mu_);
  // A later target won while this one was built: it is dropped (after the lock, below).
  if (generation == generation_) std::swap(fs_, built);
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
  // Nobody asked for this scan: it runs with fsmonitor off and one time limit for all of it.
  GitSnapshot snapshot;
  try {
    snapshot = scan_git_status(target->folder, GitAutoLimits::one_budget());
  } catch (const std::exception& e) {
    // The panel's own refresh shows the failure; a rescan nobody asked for only says so here.
    log_line("[git]", std::string("rescan failed: ") + e.what());
    return;
  }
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
  auto watcher = std::make_shared<GitWatcher>(
      [&events, weak] {
        if (auto s = weak.lock()) emit_git_changed(events, *s);
      },
      std::move(clock));
  std::shared_ptr<GitWatcher> old;
  std::lock_guard lock(state->watcher_mu);
  old = std::move(state->watcher);
  state->watcher = std::move(watcher);
}

void retarget_git_watch(GitWatchState& state, std::optional<int64_t> id,
                        const std::optional<std::string>& folder, const GitAutoLimits& limits) {
  {
    std::lock_guard lock(state.target_mu);
    if (folder && id) {
      state.target = GitWatchTarget{*id, fs::path(*folder)};
    } else {
      state.target.reset();
    }
  }
  std::shared_ptr<GitWatcher> watcher;
  {
    std::lock_guard lock(state.watcher_mu);
    watcher = state.watcher;
  }
  if (watcher) watcher->set_target(folder && id ? std::optional<fs::path>(*folder) : std::nullopt, limits);
}

}  // namespace tw::git
