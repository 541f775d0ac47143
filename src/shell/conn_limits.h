// How many connections the loopback server holds, so that nobody without the secret can
// use up the process's descriptors: connections that have not become an authorised
// session are capped, and the oldest of them make room for a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tw::shell {

struct ConnectionLimits {
  size_t total;    // every connection the server holds, authorised or not
  size_t pending;  // connections that have not presented the secret yet
};

// Limits for a process whose soft descriptor limit is `fd_limit`: a reserve is kept free
// for the store, child processes and the files commands open.
ConnectionLimits limits_for_fd_limit(uint64_t fd_limit);

class ConnectionLimiter {
 public:
  using Closer = std::function<void()>;  // shuts one connection; must be safe from any thread

  explicit ConnectionLimiter(ConnectionLimits limits) : limits_(limits) {}

  struct Admission {
    bool admitted = false;
    uint64_t id = 0;
    std::vector<Closer> evicted;  // run these (outside any lock) to make room
  };
  // Counts a new, still unauthorised connection. To stay within the limits, the oldest
  // pending connections are handed back to be closed; when none can go, it is refused.
  Admission admit(Closer close);
  // The connection presented the secret: it is no longer pending and never evicted.
  void authorise(uint64_t id);
  // The connection is gone.
  void release(uint64_t id);
  // The oldest pending connection's closer, when there is one (to shed load at once when
  // the process runs out of descriptors).
  Closer take_oldest_pending();

  size_t open() const;
  size_t pending() const;

 private:
  ConnectionLimits limits_;
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  size_t open_ = 0;
  std::list<std::pair<uint64_t, Closer>> pending_;  // oldest first
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, Closer>>::iterator> by_id_;
};

}  // namespace tw::shell
