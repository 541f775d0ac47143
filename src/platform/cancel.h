// Ending a running child early from another thread: the run watches the token beside the
// child's pipes, so raising it ends the child's whole tree at once rather than at the
// child's next exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "platform/process.h"

namespace tw::platform {

class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Safe from any thread, any number of times; a run that starts afterwards ends at once.
  void cancel();
  bool cancelled() const { return raised_.load(); }
  // Readable once raised; -1 when no eventfd could be made (the run then looks at the
  // flag between short polls).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

// As run_to_completion; when `cancel` is raised first, the whole process tree is killed
// and reaped as on a time-out, and `cancelled` is set instead of `timed_out`.
struct CancellableRun {
  RunOutput output;
  bool cancelled = false;
};
CancellableRun run_cancellable(SpawnOptions options, std::chrono::milliseconds timeout, const CancelToken& cancel,
                               std::string_view input = {}, std::size_t max_output = std::size_t{32} << 20);

}  // namespace tw::platform
