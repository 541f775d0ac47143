// An operation raced against a time limit. Apart from agent_io.h because the race needs
// Asio's awaitable operators and timer, which only the units that await it compile.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace tw::agent_io
