// The main strand behind the application handle, with Asio's strand: a unit that posts to
// it includes this. One that only runs on the io_context or hands work to the blocking
// pool includes Asio's io_context or thread_pool header (or dispatch/blocking.h) instead,
// and so does not compile the strand.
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
