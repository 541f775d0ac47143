// File-system watching and the debounce that sits in front of every rescan.
//
// `FsWatcher` watches one folder tree with inotify: every folder below the root gets its
// own watch, folders created (or moved in) later are added as they appear, and files that
// appeared in a new folder before its watch existed are reported as created. When the
// kernel's queue overflows, one `kOverflow` event for the root stands for "anything may
// have changed". Inotify watches are a per-user resource the user's editors and dev
// servers need too: one watcher takes at most a share of the user's limit, and when that
// share is spent or the kernel refuses a watch, one "[fs_watch]" line is logged and the
// watcher gives its watches back, falling back to a watch of the root folder alone.
//
// `Debouncer` turns a stream of pokes into one call after a quiet period (a trailing
// debounce measured from the time stamp of the last poke). Its clock is injectable so tests
// can step time instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tw::platform {

struct FsEvent {
  enum class Kind { kCreate, kModify, kRemove, kOverflow };
  Kind kind = Kind::kModify;
  // Absolute path of the entry (for kOverflow: the watched root).
  std::string path;
  bool is_dir = false;
};

class FsWatcher {
 public:
  using Handler = std::function<void(const FsEvent&)>;
  // True for a folder below the root that gets no watch (nor do its sub-folders); events
  // of entries directly inside it are then not seen.
  using SkipFolder = std::function<bool(const std::filesystem::path& folder)>;

  // Starts watching `root` and everything below it. The handler runs on the watcher's own
  // thread, one event at a time; it must not block for long and must not destroy the
  // watcher. `skip` runs on the constructing thread and then on the watcher's own.
  // `max_watches` of 0 takes the default share of the user's limit. Throws AppError::io
  // when inotify cannot be set up or `root` cannot be watched (missing, not a folder, no
  // access).
  FsWatcher(const std::filesystem::path& root, Handler handler, SkipFolder skip = {},
            std::size_t max_watches = 0);
  // Stops the thread; no handler call is running or will run after it returns.
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  const std::filesystem::path& root() const;
  // Number of folders currently watched (for tests and diagnostics).
  std::size_t watched_folders() const;
  // True once the watcher fell back to the root folder alone.
  bool coarse() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The time source of a Debouncer. `wait_until` blocks on `cv` (with `lock` held by the
// caller) until notified or until the clock reaches `deadline`; spurious returns are fine.
class DebounceClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~DebounceClock() = default;
  virtual time_point now() = 0;
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          time_point deadline) = 0;
};

// The steady clock.
std::shared_ptr<DebounceClock> steady_debounce_clock();

// One call of `fire` per burst: `quiet` after the time stamp of the burst's last poke.
// `fire` runs on the debouncer's own thread, never twice at once; pokes made while it runs
// start the next burst.
class Debouncer {
 public:
  Debouncer(std::chrono::milliseconds quiet, std::function<void()> fire,
            std::shared_ptr<DebounceClock> clock = steady_debounce_clock());
  // Ends the thread; a pending burst is dropped without firing.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Never blocks on `fire`; callable from any thread.
  void poke();
  void poke_at(DebounceClock::time_point at);

 private:
  // Shared with the thread, so that a callback that drops the last owner of the debouncer
  // (the thread then detaches) never touches freed state.
  struct Core;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace tw::platform
