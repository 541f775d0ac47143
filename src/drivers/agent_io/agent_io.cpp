#include "drivers/agent_io/agent_io.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/core/core.h"

namespace tw::agent_io {

struct StdinWriter::Impl {
  explicit Impl(asio::posix::stream_descriptor p)
      : pipe(std::move(p)), lock(pipe.get_executor(), 1) {}
  asio::posix::stream_descriptor pipe;
  // A one-slot channel used as an asynchronous mutex: sending takes the lock (waiting
  // while the slot is full), receiving releases it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> lock;
};

StdinWriter::StdinWriter(asio::posix::stream_descriptor pipe)
    : impl_(std::make_unique<Impl>(std::move(pipe))) {}

StdinWriter::~StdinWriter() = default;

asio::awaitable<void> StdinWriter::write(std::string text) {
  using Lock = decltype(Impl::lock);
  Lock& held = impl_->lock;
  co_await held.async_send(boost::system::error_code{}, asio::use_awaitable);
  struct Release {
    Lock& lock;
    ~Release() { lock.try_receive([](boost::system::error_code) {}); }
  } release{held};
  auto& pipe = impl_->pipe;
  if (!pipe.is_open()) throw AppError::io("Broken pipe");
  boost::system::error_code ec;
  co_await asio::async_write(pipe, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw AppError::io(ec.message());
}

void StdinWriter::close() {
  boost::system::error_code ec;
  impl_->pipe.close(ec);
}

LineReader::LineReader(asio::posix::stream_descriptor& pipe, std::size_t max_line_bytes, std::string tag,
                       std::string context)
    : pipe_(pipe), max_(max_line_bytes), tag_(std::move(tag)), context_(std::move(context)) {}

asio::awaitable<std::optional<std::string>> LineReader::next() {
  for (;;) {
    // Lines already read are handed out before the next read: a burst of output then costs
    // one wake-up of the reader, not one per line.
    if (!skipping_) {
      auto nl = buffer_.find('\n', start_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(start_, nl - start_);
        start_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
    }
    if (ended_) {
      // The last line may lack its line feed.
      std::string rest = skipping_ ? std::string() : buffer_.substr(start_);
      buffer_.clear();
      start_ = 0;
      if (rest.empty()) co_return std::nullopt;
      if (rest.back() == '\r') rest.pop_back();
      co_return rest;
    }
    buffer_.erase(0, start_);
    start_ = 0;
    // read_until reads as much as the buffer's spare capacity: without room it would take a
    // few hundred bytes per read.
    if (buffer_.capacity() < std::min<std::size_t>(max_, kReadChunk)) {
      buffer_.reserve(std::min<std::size_t>(max_, kReadChunk));
    }
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(pipe_, asio::dynamic_buffer(buffer_, max_), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::not_found) {
      // The buffer is full and holds no line feed: the line is dropped, reading goes on.
      if (!skipping_) log_line(tag_, context_ + "dropped an output line longer than " + std::to_string(max_) + " bytes");
      skipping_ = true;
      buffer_.clear();
      continue;
    }
    if (ec) {
      ended_ = true;
      continue;
    }
    if (skipping_) {
      // The end of the over-long line.
      skipping_ = false;
      buffer_.erase(0, n);
    }
  }
}

struct TaskHandle::Run {
  explicit Run(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

TaskHandle::TaskHandle() : state_(std::make_shared<State>()) {}

void TaskHandle::abort() {
  state_->aborted = true;
  if (!run_) return;
  // The signal belongs to the coroutine's strand: emitting it anywhere else would race
  // with the coroutine installing its next handler.
  asio::post(run_->strand, [run = run_] { run->signal.emit(asio::cancellation_type::terminal); });
}

TaskHandle TaskHandle::start(const asio::any_io_executor& ex,
                             std::function<asio::awaitable<void>(std::shared_ptr<State>)> body, const char* tag,
                             const char* what) {
  TaskHandle handle;
  handle.run_ = std::make_shared<Run>(ex);
  auto state = handle.state_;
  auto run = handle.run_;
  // The handler keeps the signal its slot belongs to alive for as long as the coroutine runs.
  asio::co_spawn(run->strand, body(state),
                 asio::bind_cancellation_slot(
                     run->signal.slot(), [tag, what, state, run](std::exception_ptr e) {
                       if (!e || state->aborted) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& err) {
                         log_line(tag, std::string(what) + " ended: " + err.what());
                       } catch (...) {
                         log_line(tag, std::string(what) + " ended");
                       }
                     }));
  return handle;
}

}  // namespace tw::agent_io
