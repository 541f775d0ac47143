#include "drivers/agent_io/agent_io.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/core/core.h"

namespace tw::agent_io {

StdinWriter::StdinWriter(asio::posix::stream_descriptor pipe)
    : pipe_(std::move(pipe)), lock_(pipe_.get_executor(), 1) {}

asio::awaitable<void> StdinWriter::write(std::string text) {
  co_await lock_.async_send(boost::system::error_code{}, asio::use_awaitable);
  struct Release {
    decltype(lock_)& lock;
    ~Release() { lock.try_receive([](boost::system::error_code) {}); }
  } release{lock_};
  if (!pipe_.is_open()) throw AppError::io("Broken pipe");
  boost::system::error_code ec;
  co_await asio::async_write(pipe_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw AppError::io(ec.message());
}

void StdinWriter::close() {
  boost::system::error_code ec;
  pipe_.close(ec);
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

TaskHandle::TaskHandle() : state_(std::make_shared<State>()) {}

void TaskHandle::abort() {
  state_->aborted = true;
  if (!strand_) return;
  // The signal belongs to the coroutine's strand: emitting it anywhere else would race
  // with the coroutine installing its next handler.
  asio::post(*strand_, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

TaskHandle TaskHandle::start(const asio::any_io_executor& ex,
                             std::function<asio::awaitable<void>(std::shared_ptr<State>)> body, const char* tag,
                             const char* what) {
  TaskHandle handle;
  handle.strand_.emplace(asio::make_strand(ex));
  auto state = handle.state_;
  asio::co_spawn(*handle.strand_, body(state),
                 asio::bind_cancellation_slot(state->signal.slot(), [tag, what, state](std::exception_ptr e) {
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
