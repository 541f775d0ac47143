// The watch on the files open in the window's editors: the parent folder of each open file
// is watched without its subfolders, changes to the open files themselves are gathered,
// and 200 ms after the last one a single "openfiles/changed" names them.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/core/core.h"
#include "features/files/files.h"
#include "features/files/internal.h"
#include "platform/fs_watch.h"

namespace tw::files {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Folders watched one level deep; `on_path` gets the full path of each entry that changed,
// on the watcher's own thread. Stops (and joins) in the destructor.
class FolderWatcher {
 public:
  using OnPath = std::function<void(const std::string&)>;
  FolderWatcher(OnPath on_path) : on_path_(std::move(on_path)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0 || stop_ < 0) throw AppError::io(std::strerror(errno));
  }
  ~FolderWatcher() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      ssize_t n = ::write(stop_, &one, sizeof one);
      (void)n;
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
  }
  // Empty on success, else the system's reason.
  std::string watch(const std::string& folder) {
    int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) return std::strerror(errno);
    folders_[wd] = folder;
    return {};
  }
  bool empty() const { return folders_.empty(); }
  // Starts reading; the folder table is fixed from here on.
  void start() {
    thread_ = std::thread([this] { run(); });
  }

 private:
  void run() {
    alignas(inotify_event) char buf[16 * 1024];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        auto it = folders_.find(ev->wd);
        if (it == folders_.end() || ev->len == 0) continue;
        on_path_(it->second + "/" + ev->name);
      }
    }
  }

  OnPath on_path_;
  int fd_ = -1;
  int stop_ = -1;
  std::map<int, std::string> folders_;
  std::thread thread_;
};

}  // namespace

// Managed state: the current watcher and the paths gathered since the last event.
struct OpenFilesWatch {
  explicit OpenFilesWatch(EventSink& events)
      : events(events), debounce(std::chrono::milliseconds(200), [this] { flush(); }) {}
  ~OpenFilesWatch() {
    std::lock_guard lock(rebuild_mu);
    watcher.reset();
  }

  void set(const std::vector<std::string>& paths) {
    std::lock_guard lock(rebuild_mu);
    watcher.reset();  // the old folders stop reporting before the new ones start
    std::set<std::string> files(paths.begin(), paths.end());
    if (files.empty()) return;
    std::set<std::string> folders;
    for (const auto& p : files) {
      std::string parent = fs::path(p).parent_path().string();
      if (!parent.empty()) folders.insert(parent);
    }
    std::unique_ptr<FolderWatcher> w;
    try {
      w = std::make_unique<FolderWatcher>([this, files](const std::string& changed) {
        if (!files.count(changed)) return;
        {
          std::lock_guard lock(pending_mu);
          pending.insert(changed);
        }
        debounce.poke();
      });
    } catch (const AppError&) {
      log_line("[open_files_watch]", "build watcher failed");
      return;
    }
    for (const auto& f : folders) {
      std::string e = w->watch(f);
      if (!e.empty()) log_line("[open_files_watch]", "watch " + f + " failed: " + e);
    }
    if (w->empty()) return;
    w->start();
    watcher = std::move(w);
  }

  void flush() {
    std::set<std::string> out;
    {
      std::lock_guard lock(pending_mu);
      out.swap(pending);
    }
    if (out.empty()) return;
    try {
      events.emit("openfiles/changed", nlohmann::json(std::vector<std::string>(out.begin(), out.end())));
    } catch (const std::exception& e) {
      log_line("[open_files_watch]", std::string("emit openfiles/changed failed: ") + e.what());
    }
  }

  EventSink& events;
  std::mutex pending_mu;
  std::set<std::string> pending;
  platform::Debouncer debounce;
  std::mutex rebuild_mu;
  std::unique_ptr<FolderWatcher> watcher;
};

void register_open_files_commands(dispatch::Dispatcher& d) {
  d.on_sync("open_files_watch_set", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto paths = a.text_list("paths");
    dispatch::App& app = a.app();
    auto state = app.try_state<OpenFilesWatch>();
    if (!state) {
      app.manage(std::make_shared<OpenFilesWatch>(app.events()));
      state = app.try_state<OpenFilesWatch>();
    }
    return [state, paths]() -> dispatch::Reply {
      state->set(paths);
      return nullptr;
    };
  });
}

}  // namespace tw::files
