// The standard input of a task's CLI. Whole lines go out one at a time: a writer holds the
// lock from the first byte to the last, so lines of concurrent callers never interleave.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tw::claude {

class StdinWriter {
 public:
  explicit StdinWriter(boost::asio::posix::stream_descriptor pipe);
  // Throws AppError::io with the system's text when the pipe refuses the bytes.
  boost::asio::awaitable<void> write(std::string text);

 private:
  boost::asio::posix::stream_descriptor pipe_;
  // A one-slot channel used as an asynchronous mutex: sending takes the lock (waiting
  // while the slot is full), receiving releases it.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> lock_;
};

}  // namespace tw::claude
