// What every agent driver needs around a child's pipes: a writer that puts whole lines on
// standard input, a reader that cuts standard output into lines without letting one line
// grow without bound, and the handle of a coroutine that can be aborted. Each object is
// owned by the driver's record of one process. The concept headers below hold the rest the
// drivers share; this header includes them all but jsonrpc.h, which only the two families
// that speak JSON-RPC include, and within.h, whose race compiles Asio's operators and timer.
// The objects keep their Asio members in agent_io.cpp, so a header that holds one needs
// no more of Asio than the names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/asio_fwd.h"
#include "drivers/agent_io/checkpoint.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/agent_io/process_registry.h"
#include "drivers/agent_io/proxy.h"
#include "drivers/agent_io/spawn.h"
#include "drivers/agent_io/turn.h"

namespace tw::agent_io {

namespace asio = boost::asio;

// The standard input of a task's CLI. Whole lines go out one at a time: a writer holds the
// lock from the first byte to the last, so lines of concurrent callers never interleave.
class StdinWriter {
 public:
  explicit StdinWriter(StreamDescriptor pipe);
  ~StdinWriter();
  StdinWriter(const StdinWriter&) = delete;
  StdinWriter& operator=(const StdinWriter&) = delete;
  // Throws AppError::io with the system's text when the pipe refuses the bytes.
  Awaitable<void> write(std::string text);
  // Closes the pipe (the child sees end of input); later writes fail.
  void close();

 private:
  // The pipe and its lock, whose Asio types only agent_io.cpp spells out.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lines of a child's output. A line longer than the cap is dropped whole, with one log
// line under `tag`, and reading goes on: ending the loop there would treat a live
// process as gone and leave its pipe to fill.
class LineReader {
 public:
  // `*pipe` must outlive the reader. The log line reads "<context>dropped an output line…".
  LineReader(StreamDescriptor& pipe, std::size_t max_line_bytes, std::string tag,
             std::string context = {});
  // The next line without its "\n" (and a "\r" before it); none at end of output or on a
  // read error. A last line without a line feed is still returned.
  Awaitable<std::optional<std::string>> next();

 private:
  StreamDescriptor& pipe_;
  std::size_t max_;
  std::string tag_;
  std::string context_;
  std::string buffer_;
  // Where the next unreturned line starts in `buffer_`; the consumed front is dropped only
  // before a read, not once per line.
  std::size_t start_ = 0;
  // Set while the rest of an over-long line is read and thrown away.
  bool skipping_ = false;
  bool ended_ = false;
  static constexpr std::size_t kReadChunk = 64u << 10;
};

// A coroutine started for one process (reader loop, tail) that can be aborted: it stops at
// its next suspension point and, by checking `aborted`, never touches the registry again.
class TaskHandle {
 public:
  struct State {
    std::atomic<bool> aborted{false};
  };
  TaskHandle();
  void abort();
  bool aborted() const { return state_->aborted.load(); }
  const std::shared_ptr<State>& state() const { return state_; }

  // Spawns `body` on a strand of its own; an exception that ends it (unless aborted) is
  // logged as "<what> ended: <error>" under `tag`.
  static TaskHandle start(const asio::any_io_executor& ex,
                          std::function<Awaitable<void>(std::shared_ptr<State>)> body,
                          const char* tag, const char* what);

 private:
  // The strand and the cancellation signal of a started coroutine; none before start.
  struct Run;
  std::shared_ptr<State> state_;
  std::shared_ptr<Run> run_;
};

}  // namespace tw::agent_io
