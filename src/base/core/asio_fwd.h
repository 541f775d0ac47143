// Asio's types as a header names them, without Asio: a header that declares a coroutine
// or takes the runtime by reference includes this; a unit that awaits, posts or runs
// includes Asio's own headers for the complete types.
#pragma once

namespace boost::asio {
class any_io_executor;
class io_context;
class thread_pool;
template <typename T, typename Executor>
class awaitable;
namespace posix {
template <typename Executor>
class basic_stream_descriptor;
}  // namespace posix
}  // namespace boost::asio

namespace tw {
// The same type as boost::asio::awaitable<T>: a forward declaration may not repeat Asio's
// default executor, so it is named here.
template <class T = void>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;
// The same type as boost::asio::posix::stream_descriptor, for the same reason.
using StreamDescriptor = boost::asio::posix::basic_stream_descriptor<boost::asio::any_io_executor>;
}  // namespace tw
