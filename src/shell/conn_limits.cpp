#include "shell/conn_limits.h"

#include <algorithm>

namespace tw::shell {

ConnectionLimits limits_for_fd_limit(uint64_t fd_limit) {
  // A quarter of the descriptors (at least 64, at most 1024) never go to connections.
  uint64_t reserve = std::clamp<uint64_t>(fd_limit / 4, 64, 1024);
  uint64_t total = fd_limit > reserve + 16 ? fd_limit - reserve : 16;
  total = std::min<uint64_t>(total, 16384);
  return ConnectionLimits{static_cast<size_t>(total), static_cast<size_t>(std::min<uint64_t>(total, 256))};
}

ConnectionLimiter::Admission ConnectionLimiter::admit(Closer close) {
  Admission out;
  std::lock_guard lock(mu_);
  while ((open_ >= limits_.total || pending_.size() >= limits_.pending) && !pending_.empty()) {
    auto& [id, closer] = pending_.front();
    out.evicted.push_back(std::move(closer));
    by_id_.erase(id);
    pending_.pop_front();
    --open_;  // counted as gone now; its release() later finds nothing
  }
  if (open_ >= limits_.total || pending_.size() >= limits_.pending) return out;
  out.admitted = true;
  out.id = next_id_++;
  ++open_;
  pending_.emplace_back(out.id, std::move(close));
  by_id_[out.id] = std::prev(pending_.end());
  return out;
}

void ConnectionLimiter::authorise(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  // A kept-alive connection presents the secret on every request: authorised once is enough.
  if (it == by_id_.end() || it->second == pending_.end()) return;
  pending_.erase(it->second);
  it->second = pending_.end();  // still open, no longer evictable
}

void ConnectionLimiter::release(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  if (it->second != pending_.end()) pending_.erase(it->second);
  by_id_.erase(it);
  --open_;
}

ConnectionLimiter::Closer ConnectionLimiter::take_oldest_pending() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return nullptr;
  auto [id, closer] = std::move(pending_.front());
  pending_.pop_front();
  by_id_.erase(id);
  --open_;
  return closer;
}

size_t ConnectionLimiter::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t ConnectionLimiter::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace tw::shell
