// Runs one coroutine to its end on a fresh io_context served by two threads (as the
// program runs its loop) and hands back its result or rethrows what it threw.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>

namespace tw::testkit {

template <class F>
auto run_async(F make) {
  boost::asio::io_context io;
  using Awaitable = decltype(make(io));
  using T = typename Awaitable::value_type;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, make(io), [&](std::exception_ptr e) { error = e; });
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(io, make(io), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out = std::move(v);
    });
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

}  // namespace tw::testkit
