// The runtime behind the application handle, with Asio: a unit that posts to the main
// strand, runs on the io_context or hands work to the blocking pool includes this.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "dispatch/app.h"

namespace tw::dispatch {

// A strand of the io_context: commands that must not run at once queue on it.
class MainStrand : public asio::strand<asio::io_context::executor_type> {
 public:
  using strand::strand;
};

}  // namespace tw::dispatch
