// Holds back every write to one store's files until the integrity check of the start has
// decided on them, so that the check can run beside the rest of the start instead of before
// it; or until what a write must find on disk first (the folder entry of a store just put
// in place) is there, so that the start need not wait for it. Private to the store: the
// connection opens its file through the gate's own SQLite file layer, which the gate must
// outlive.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tw::store {

class WriteGate {
 public:
  // Registers the file layer (under a name of its own) over SQLite's default one.
  WriteGate();
  // A gate that the first write opens by running `first` on its own thread, before it goes
  // ahead. When `first` fails (answers false), that write fails, and the next one runs it
  // again: nothing is written, so nothing can be acknowledged, until it has succeeded.
  explicit WriteGate(std::function<bool()> first);
  ~WriteGate();
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // The layer to open the database with (sqlite3_open_v2's last argument).
  const char* vfs_name() const { return name_.c_str(); }

  // The check is over: writes go ahead (`pass`), or every write fails from here on.
  void decide(bool pass);
  bool decided() const { return state_.load(std::memory_order_acquire) != kWaiting; }
  bool passed() const { return state_.load(std::memory_order_acquire) == kPassed; }
  // Waits for the decision; true when writes may go ahead.
  bool wait_for_decision();

  struct Layer;  // the file layer's record, which its calls reach through SQLite

 private:
  enum State { kWaiting, kPassed, kRefused };
  std::atomic<int> state_{kWaiting};
  std::mutex mu_;
  std::condition_variable decided_;
  std::function<bool()> first_;  // only for a gate that its first write opens
  std::string name_;
  std::unique_ptr<Layer> layer_;
};

}  // namespace tw::store
