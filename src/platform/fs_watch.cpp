// inotify-backed recursive watching and the shared trailing debounce.
#include "platform/fs_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/core/core.h"

namespace tw::platform {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// A quarter of the user's inotify watches: the rest stays for the user's own tools.
std::size_t default_watch_budget() {
  static const std::size_t budget = [] {
    long limit = 8192;
    if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "r")) {
      if (std::fscanf(f, "%ld", &limit) != 1) limit = 8192;
      std::fclose(f);
    }
    return static_cast<std::size_t>(std::max(limit / 4, 1L));
  }();
  return budget;
}

std::string join(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace

struct FsWatcher::Impl {
  fs::path root;
  Handler handler;
  SkipFolder skip;
  int ifd = -1;
  int stop_fd = -1;
  std::unordered_map<int, std::string> paths;  // wd -> folder; touched by the thread only after start
  mutable std::mutex paths_mu;
  std::size_t max_watches = 0;
  // Set once the budget is spent or the kernel refused a watch: only the root stays.
  std::atomic<bool> coarse{false};
  std::thread thread;

  ~Impl() {
    if (ifd >= 0) ::close(ifd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Gives back every watch but the root's, so the user's other tools keep theirs.
  void fall_back_to_root(const std::string& dir, const char* why) {
    if (coarse.exchange(true)) return;
    log_line("[fs_watch]", std::string(why) + " at " + dir + ": watching only " + root.string() +
                               " itself; changes in its sub-folders are not seen");
    std::vector<int> gone;
    {
      std::lock_guard lock(paths_mu);
      for (const auto& [wd, p] : paths) {
        if (p != root.string()) gone.push_back(wd);
      }
      for (int wd : gone) paths.erase(wd);
    }
    for (int wd : gone) ::inotify_rm_watch(ifd, wd);
  }

  // Watches `dir`; false when it could not be watched or the watcher has fallen back.
  bool add_one(const std::string& dir) {
    if (coarse) return false;
    bool spent;
    {
      std::lock_guard lock(paths_mu);
      spent = paths.size() >= max_watches;
    }
    if (spent) {
      fall_back_to_root(dir, "this watcher's share of the inotify watches is spent");
      return false;
    }
    const int wd = ::inotify_add_watch(ifd, dir.c_str(), kWatchMask);
    if (wd < 0) {
      if (errno == ENOSPC) fall_back_to_root(dir, "inotify watch limit reached (fs.inotify.max_user_watches)");
      return false;
    }
    std::lock_guard lock(paths_mu);
    paths[wd] = dir;
    return true;
  }

  // Watches `dir` and every folder below it (symbolic links are not followed). With
  // `report`, every entry found is reported as created: they may have appeared before the
  // watch existed, and nothing else would tell. The entry's own type decides what is a
  // folder: a stat per entry would cost as much as the walk itself on a large tree.
  void add_tree(const std::string& dir, bool report, bool watched = false) {
    if (!watched && !add_one(dir)) return;
    std::vector<std::string> pending{dir};
    while (!pending.empty()) {
      const std::string current = std::move(pending.back());
      pending.pop_back();
      DIR* d = ::opendir(current.c_str());
      if (!d) continue;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = join(current, name);
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (report) handler(FsEvent{FsEvent::Kind::kCreate, child, is_dir});
        if (is_dir && !coarse && !(skip && skip(child)) && add_one(child)) pending.push_back(std::move(child));
      }
      ::closedir(d);
      if (coarse) return;
    }
  }

  // A folder moved away keeps its watches (inotify follows the inode): drop them, so that
  // events from its new place outside the tree are not reported under the old path.
  void drop_tree(const std::string& dir) {
    std::vector<int> gone;
    {
      std::lock_guard lock(paths_mu);
      const std::string prefix = dir + "/";
      for (const auto& [wd, p] : paths) {
        if (p == dir || p.compare(0, prefix.size(), prefix) == 0) gone.push_back(wd);
      }
      for (int wd : gone) paths.erase(wd);
    }
    for (int wd : gone) ::inotify_rm_watch(ifd, wd);
  }

  std::optional<std::string> path_of(int wd) {
    std::lock_guard lock(paths_mu);
    auto it = paths.find(wd);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      handler(FsEvent{FsEvent::Kind::kOverflow, root.string(), true});
      // Folders created while events were lost have no watch yet.
      add_tree(root.string(), false, true);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      std::lock_guard lock(paths_mu);
      paths.erase(ev.wd);
      return;
    }
    auto dir = path_of(ev.wd);
    if (!dir) return;
    const std::string_view name = ev.len ? std::string_view(ev.name) : std::string_view();
    const std::string path = join(*dir, name);
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      handler(FsEvent{FsEvent::Kind::kCreate, path, is_dir});
      if (is_dir && !(skip && skip(path))) add_tree(path, true);
    } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      handler(FsEvent{FsEvent::Kind::kRemove, path, is_dir});
      if (is_dir && (ev.mask & IN_MOVED_FROM)) drop_tree(path);
    } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (*dir == root.string()) handler(FsEvent{FsEvent::Kind::kRemove, path, true});
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      handler(FsEvent{FsEvent::Kind::kModify, path, is_dir});
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{ifd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(ifd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        try {
          handle(*ev);
        } catch (const std::exception& e) {
          log_line("[fs_watch]", std::string("event handler failed: ") + e.what());
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
};

FsWatcher::FsWatcher(const fs::path& root, Handler handler, SkipFolder skip, std::size_t max_watches)
    : impl_(std::make_unique<Impl>()) {
  impl_->root = root;
  impl_->handler = std::move(handler);
  impl_->skip = std::move(skip);
  impl_->max_watches = max_watches ? max_watches : default_watch_budget();
  impl_->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->ifd < 0) throw AppError::io(std::string("inotify: ") + std::strerror(errno));
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->stop_fd < 0) throw AppError::io(std::string("eventfd: ") + std::strerror(errno));
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw AppError::io(root.string() + ": not a folder");
  const int root_wd = ::inotify_add_watch(impl_->ifd, root.c_str(), kWatchMask);
  if (root_wd < 0) throw AppError::io(root.string() + ": " + std::strerror(errno));
  impl_->paths[root_wd] = root.string();
  impl_->add_tree(root.string(), false, true);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

FsWatcher::~FsWatcher() {
  if (!impl_) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(impl_->stop_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

const fs::path& FsWatcher::root() const { return impl_->root; }

std::size_t FsWatcher::watched_folders() const {
  std::lock_guard lock(impl_->paths_mu);
  return impl_->paths.size();
}

bool FsWatcher::coarse() const { return impl_->coarse; }

// ---------------------------------------------------------------------------------------
// Debounce

namespace {

class SteadyClock final : public DebounceClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<DebounceClock> steady_debounce_clock() {
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

struct Debouncer::Core {
  std::chrono::milliseconds quiet;
  std::function<void()> fire;
  std::shared_ptr<DebounceClock> clock;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<DebounceClock::time_point> last;
  bool stop = false;

  void loop() {
    std::unique_lock lock(mu);
    while (!stop) {
      if (!last) {
        cv.wait(lock);
        continue;
      }
      const auto deadline = *last + quiet;
      if (clock->now() >= deadline) {
        last.reset();
        lock.unlock();
        try {
          fire();
        } catch (const std::exception& e) {
          log_line("[fs_watch]", std::string("debounced callback failed: ") + e.what());
        }
        lock.lock();
        continue;
      }
      clock->wait_until(lock, cv, deadline);
    }
  }
};

Debouncer::Debouncer(std::chrono::milliseconds quiet, std::function<void()> fire,
                     std::shared_ptr<DebounceClock> clock)
    : core_(std::make_shared<Core>()) {
  core_->quiet = quiet;
  core_->fire = std::move(fire);
  core_->clock = std::move(clock);
  thread_ = std::thread([core = core_] { core->loop(); });
}

Debouncer::~Debouncer() {
  {
    std::lock_guard lock(core_->mu);
    core_->stop = true;
  }
  core_->cv.notify_all();
  if (!thread_.joinable()) return;
  // The last owner can be dropped by the callback itself; a thread cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Debouncer::poke() {
  {
    // Stamped under the lock: a stamp taken before a burst fired but recorded after it
    // would start a burst that is already over and fire at once a second time.
    std::lock_guard lock(core_->mu);
    const auto at = core_->clock->now();
    if (!core_->last || at > *core_->last) core_->last = at;
  }
  core_->cv.notify_all();
}

void Debouncer::poke_at(DebounceClock::time_point at) {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->last || at > *core_->last) core_->last = at;
  }
  core_->cv.notify_all();
}

}  // namespace tw::platform
