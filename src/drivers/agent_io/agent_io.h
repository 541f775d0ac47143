// What every agent driver needs around a child's pipes: a writer that puts whole lines on
// standard input, a reader that cuts standard output into lines without letting one line
// grow without bound, and the handle of a coroutine that can be aborted. Each object is
// owned by the driver's record of one process. The concept headers below hold the rest the
// drivers share; this header includes them all but jsonrpc.h, which only the two families
// that speak JSON-RPC include.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drivers/agent_io/checkpoint.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/agent_io/process_registry.h"
#include "drivers/agent_io/proxy.h"
#include "drivers/agent_io/spawn.h"
#include "drivers/agent_io/turn.h"

namespace tw::agent_io {

namespace asio = boost::asio;

namespace detail {
// The result boxed, so that a variant result is not flattened into the race's variant. A
// failure travels in the box too: "||" waits for the first branch that succeeds, so an
// operation that threw would otherwise sit out the whole limit and pass for a time-out.
template <class T>
struct Box {
  std::optional<T> value;
  std::exception_ptr failure;
};
template <class T>
asio::awaitable<Box<T>> boxed(asio::awaitable<T> op) {
  Box<T> box;
  try {
    box.value.emplace(co_await std::move(op));
  } catch (...) {
    box.failure = std::current_exception();
  }
  co_return box;
}
}  // namespace detail

// The operation's result, or none when `limit` passes first (the operation is then
// cancelled). What the operation throws before the limit is thrown at once.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (detail::boxed(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (r.index() != 0) co_return std::nullopt;
  auto& box = std::get<0>(r);
  if (box.failure) std::rethrow_exception(box.failure);
  co_return std::move(box.value);
}

// The standard input of a task's CLI. Whole lines go out one at a time: a writer holds the
// lock from the first byte to the last, so lines of concurrent callers never interleave.
class StdinWriter {
 public:
  explicit StdinWriter(asio::posix::stream_descriptor pipe);
  // Throws AppError::io with the system's text when the pipe refuses the bytes.
  asio::awaitable<void> write(std::string text);
  // Closes the pipe (the child sees end of input); later writes fail.
  void close();

 private:
  asio::posix::stream_descriptor pipe_;
  // A one-slot channel used as an asynchronous mutex: sending takes the lock (waiting
  // while the slot is full), receiving releases it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> lock_;
};

// Lines of a child's output. A line longer than the cap is dropped whole, with one log
// line under `tag`, and reading goes on: ending the loop there would treat a live
// process as gone and leave its pipe to fill.
class LineReader {
 public:
  // `*pipe` must outlive the reader. The log line reads "<context>dropped an output line…".
  LineReader(asio::posix::stream_descriptor& pipe, std::size_t max_line_bytes, std::string tag,
             std::string context = {});
  // The next line without its "\n" (and a "\r" before it); none at end of output or on a
  // read error. A last line without a line feed is still returned.
  asio::awaitable<std::optional<std::string>> next();

 private:
  asio::posix::stream_descriptor& pipe_;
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
    asio::cancellation_signal signal;
  };
  TaskHandle();
  void abort();
  bool aborted() const { return state_->aborted.load(); }
  const std::shared_ptr<State>& state() const { return state_; }

  // Spawns `body` on a strand of its own; an exception that ends it (unless aborted) is
  // logged as "<what> ended: <error>" under `tag`.
  static TaskHandle start(const asio::any_io_executor& ex,
                          std::function<asio::awaitable<void>(std::shared_ptr<State>)> body, const char* tag,
                          const char* what);

 private:
  std::shared_ptr<State> state_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
};

}  // namespace tw::agent_io
