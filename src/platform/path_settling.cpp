#include "platform/path_settling.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tw::platform {

namespace {

struct Settling {
  std::mutex mu;
  std::condition_variable settled;
  std::vector<std::function<void()>> edits;
  std::atomic<bool> held{false};
};

// Never destroyed: a reader may still ask while the process ends.
Settling& settling() {
  static Settling* const s = new Settling;
  return *s;
}

thread_local bool completing = false;

}  // namespace

void hold_path() {
  settling().held.store(true, std::memory_order_release);
}

void settle_path() {
  Settling& s = settling();
  std::unique_lock lock(s.mu);
  // An edit queued by an edit runs too, after it.
  for (size_t i = 0; i < s.edits.size(); ++i) {
    auto edit = std::move(s.edits[i]);
    lock.unlock();
    edit();
    lock.lock();
  }
  s.edits.clear();
  s.held.store(false, std::memory_order_release);
  s.settled.notify_all();
}

void wait_for_settled_path(std::chrono::milliseconds limit) {
  Settling& s = settling();
  if (!s.held.load(std::memory_order_acquire) || completing) return;
  std::unique_lock lock(s.mu);
  s.settled.wait_for(lock, limit, [&] { return !s.held.load(std::memory_order_acquire); });
}

void when_path_settled(std::function<void()> edit) {
  Settling& s = settling();
  {
    std::lock_guard lock(s.mu);
    if (s.held.load(std::memory_order_acquire) && !completing) {
      s.edits.push_back(std::move(edit));
      return;
    }
  }
  edit();
}

void completing_path_on_this_thread() { completing = true; }

}  // namespace tw::platform
