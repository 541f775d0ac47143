// Starting an agent CLI with its three standard streams on pipes, the pipes handed back as
// Asio descriptors: only a unit that reads and writes them includes this (and Asio).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "drivers/agent_io/spawn.h"
#include "platform/process.h"

namespace tw::agent_io {

struct PipedChild {
  std::unique_ptr<platform::ChildProcess> child;
  boost::asio::posix::stream_descriptor in;
  boost::asio::posix::stream_descriptor out;
  boost::asio::posix::stream_descriptor err;
};

// Starts `options` with standard input, output and error on pipes and takes the pipes out
// of the child's handle. A start that fails throws as ChildProcess::spawn does; a missing
// pipe throws AppError::internal "no stdin" / "no stdout" / "no stderr" (the child is
// ended with its handle).
PipedChild spawn_piped(platform::SpawnOptions options, const boost::asio::any_io_executor& ex);

}  // namespace tw::agent_io
