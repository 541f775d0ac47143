// The live processes of one family's tasks, by task id, and the step every launch takes
// first: keep the task's process when it still runs with the settings asked for. The
// registry owns its records; a record taken out belongs to the caller, which ends it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tw::agent_io {

// The lock is held only for short map reads and updates, never across process I/O, a
// store call or an emission.
template <class T>
class ProcessRegistry {
 public:
  using Map = std::map<int64_t, std::unique_ptr<T>>;

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(map_);
  }
  // Runs `f` on the task's record when one is registered; false when none is.
  template <class F>
  bool with_task(int64_t task_id, F&& f) {
    std::lock_guard lock(mu_);
    auto it = map_.find(task_id);
    if (it == map_.end()) return false;
    f(*it->second);
    return true;
  }
  bool contains(int64_t task_id) {
    std::lock_guard lock(mu_);
    return map_.count(task_id) != 0;
  }
  // Registers `record` unless the task has one already: a concurrent start got there
  // first and its process serves the task. The refused record comes back (null when it was
  // taken), for the caller to end.
  std::unique_ptr<T> add(int64_t task_id, std::unique_ptr<T> record) {
    std::lock_guard lock(mu_);
    if (map_.count(task_id) != 0) return record;
    map_.emplace(task_id, std::move(record));
    return nullptr;
  }
  // The task's record taken out of the registry; null when none is registered.
  std::unique_ptr<T> take(int64_t task_id) {
    return take_if(task_id, [](const T&) { return true; });
  }
  // The same, only when `mine` accepts the registered record: a reader that outlived its
  // process must not take the record of the process that replaced it.
  template <class Pred>
  std::unique_ptr<T> take_if(int64_t task_id, Pred&& mine) {
    std::lock_guard lock(mu_);
    auto it = map_.find(task_id);
    if (it == map_.end() || !mine(std::as_const(*it->second))) return nullptr;
    std::unique_ptr<T> out = std::move(it->second);
    map_.erase(it);
    return out;
  }
  // Every record, the registry left empty.
  Map take_all() {
    std::lock_guard lock(mu_);
    return std::exchange(map_, {});
  }

 private:
  std::mutex mu_;
  Map map_;
};

// What a launch does with the process a task already has.
enum class Relaunch {
  kReuse,    // alive and started with the fingerprint asked for
  kExited,   // gone: its record goes and a new process starts
  kChanged,  // alive with other settings: it is replaced
};

// The verdict for one record of a family that keeps its child under `child_mu` (guarding
// `child`) beside the `fingerprint` it was started with.
template <class Record, class Fingerprint>
Relaunch relaunch_verdict(Record& record, const Fingerprint& wanted) {
  bool exited;
  {
    std::lock_guard lock(record.child_mu);
    exited = !record.child || record.child->try_wait().has_value();
  }
  if (exited) return Relaunch::kExited;
  return record.fingerprint == wanted ? Relaunch::kReuse : Relaunch::kChanged;
}

}  // namespace tw::agent_io
