// Sockets that no child inherits. Asio and Beast open and accept sockets without
// close-on-exec, and a library that starts a process without closing what it does not pass
// on (a web view's helper, posix_spawn) would hand that process every connection and
// listener of ours. These open, accept and connect with SOCK_CLOEXEC set by the same call.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace tw::platform {

namespace sockets_detail {
template <class T>
concept HasSocket = requires(T& t) { t.socket(); };

// The socket under a Beast stream, or the socket itself.
template <class S>
auto& lowest_socket(S& s) {
  if constexpr (HasSocket<S>) {
    return s.socket();
  } else {
    return s;
  }
}
}  // namespace sockets_detail

// Opens `s` (a socket or an acceptor, closed) for `protocol`; throws boost::system_error.
template <class Socket, class Protocol>
void open_cloexec(Socket& s, const Protocol& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
  boost::system::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec, "assign");
  }
}

// Accepts the next connection of `acceptor` into `peer` (closed, with its own executor).
// The acceptor must be non-blocking (native_non_blocking(true)); the call waits through
// the acceptor's reactor like async_accept.
template <class Acceptor, class Socket>
boost::asio::awaitable<boost::system::error_code> accept_cloexec(Acceptor& acceptor, Socket& peer) {
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      boost::system::error_code ec;
      peer.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return ec;
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return boost::system::error_code(err, boost::system::system_category());
    auto [ec] = co_await acceptor.async_wait(Acceptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
  }
}

// Connects `stream` (a socket, or a Beast stream whose timeout then applies to each try) to
// the first of `endpoints` that answers, as asio::async_connect does; the last error, or
// host_not_found when there was no endpoint.
template <class Stream, class Endpoints>
auto connect_cloexec(Stream& stream, const Endpoints& endpoints)
    -> boost::asio::awaitable<std::tuple<boost::system::error_code, typename Endpoints::endpoint_type>> {
  using Endpoint = typename Endpoints::endpoint_type;
  boost::system::error_code last = boost::asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const Endpoint ep = entry;
    auto& socket = sockets_detail::lowest_socket(stream);
    boost::system::error_code ignored;
    socket.close(ignored);
    try {
      open_cloexec(socket, ep.protocol());
    } catch (const boost::system::system_error& e) {
      last = e.code();
      continue;
    }
    auto [ec] = co_await stream.async_connect(ep, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return std::make_tuple(ec, ep);
    last = ec;
  }
  boost::system::error_code ignored;
  sockets_detail::lowest_socket(stream).close(ignored);
  co_return std::make_tuple(last, Endpoint());
}

// The same for one endpoint.
template <class Stream, class Endpoint>
boost::asio::awaitable<boost::system::error_code> connect_one_cloexec(Stream& stream, const Endpoint& ep) {
  auto& socket = sockets_detail::lowest_socket(stream);
  boost::system::error_code ignored;
  socket.close(ignored);
  try {
    open_cloexec(socket, ep.protocol());
  } catch (const boost::system::system_error& e) {
    co_return e.code();
  }
  auto [ec] = co_await stream.async_connect(ep, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

}  // namespace tw::platform
