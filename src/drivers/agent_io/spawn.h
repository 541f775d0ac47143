// Starting an agent CLI with its three standard streams on pipes, draining the standard
// error a driver does not read, and the words for how a child ended. The caller owns the
// child and the pipes it gets back. Asio stays out: the start that hands back the pipes
// themselves is in piped_child.h.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/asio_fwd.h"
#include "platform/process.h"

namespace tw::agent_io {

// Reads `err` to its end and drops what it reads, so that a child nobody listens to never
// blocks on a full pipe. Runs detached on the pipe's executor.
void drain_and_drop(StreamDescriptor err);

// The last lines a child wrote on standard error: a CLI that ends before it says anything
// on its own channel often gives its reason only there. Shared between the drain, which
// writes it from the pipe's executor, and whoever reports the child's end.
class StderrTail {
 public:
  static constexpr size_t kLines = 8;
  static constexpr size_t kLineBytes = 1000;

  void feed(std::string_view chunk);
  void close();
  bool closed() const;
  // The kept lines, oldest first, joined by "\n"; blank lines and a last line without its
  // line end are included only when they carry text.
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool closed_ = false;
};

// drain_and_drop that keeps the tail in `tail` (closed once the pipe ends).
void drain_keeping_tail(StreamDescriptor err, std::shared_ptr<StderrTail> tail);

// `note` about a child that has ended, with the tail's lines below it when it kept any.
// The pipe ends with the child, but its last bytes may still be on their way when the
// exit is seen: this waits up to half a second for the pipe to close.
Awaitable<std::string> with_stderr_tail(std::string note, std::shared_ptr<StderrTail> tail);

// For a child that closed its output: gives it two seconds to exit by itself, then ends
// its tree so that nothing it started outlives it, and reaps it. How it ended; none when
// that could not be learnt.
Awaitable<std::optional<platform::ExitStatus>> reap_after_output(platform::ChildProcess& child);

// How a child ended, in the words of the notes the window shows: "退出码 N", "信号 N",
// or "状态未知" when there is no status or it was lost.
std::string exit_text(const std::optional<platform::ExitStatus>& status);
// The same in the words of error texts about a server that ended before it was ready:
// "exit code: N", "signal: N", or `lost` when its status was lost to another reaper.
std::string exit_text_en(const platform::ExitStatus& status, std::string_view lost = "unknown");

}  // namespace tw::agent_io
