// The per-folder lanes of the panel's git work.
#include "git/lanes.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/core/core.h"
#include "git/git.h"

namespace tw::git {

namespace {

struct Lane {
  std::deque<std::function<void()>> queue;
  int running = 0;
};

struct Lanes {
  std::mutex mu;
  std::condition_variable idle;
  std::map<std::string, Lane> by_folder;
  int threads = 0;
};

// Never destroyed: a lane thread may still be ending while the process runs its exit handlers.
Lanes& lanes() {
  static auto* l = new Lanes;
  return *l;
}

void drain(const std::string& folder) {
  Lanes& l = lanes();
  std::unique_lock lock(l.mu);
  for (;;) {
    Lane& lane = l.by_folder[folder];
    if (lane.queue.empty()) {
      --lane.running;
      if (lane.running == 0) l.by_folder.erase(folder);
      --l.threads;
      l.idle.notify_all();
      return;
    }
    auto job = std::move(lane.queue.front());
    lane.queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log_line("[git]", std::string("lane job failed: ") + e.what());
    }
    job = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace

bool submit_git_work(const std::string& folder, std::function<void()> job) {
  Lanes& l = lanes();
  std::lock_guard lock(l.mu);
  Lane& lane = l.by_folder[folder];
  lane.queue.push_back(std::move(job));
  if (lane.running >= kLaneThreads) return true;
  try {
    std::thread(drain, folder).detach();
  } catch (const std::system_error& e) {
    lane.queue.pop_back();
    if (lane.queue.empty() && lane.running == 0) l.by_folder.erase(folder);
    log_line("[git]", std::string("cannot start a thread for ") + folder + ": " + e.what());
    return false;
  }
  ++lane.running;
  ++l.threads;
  return true;
}

bool wait_git_lanes_idle(std::chrono::milliseconds limit) {
  Lanes& l = lanes();
  std::unique_lock lock(l.mu);
  return l.idle.wait_for(lock, limit, [&] { return l.threads == 0; });
}

}  // namespace tw::git
