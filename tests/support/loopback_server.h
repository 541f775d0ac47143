// The loopback listener the fake HTTP servers of the tests share (header only): a socket on
// 127.0.0.1 with a port of its own, an accept loop that hands each connection to its
// owner, and the socket chores of reading a request head and answering.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tw::testkit {

class LoopbackListener {
 public:
  // kThreadPerConnection: each connection on a thread of its own, so a large body and a
  // second request do not wait for each other. kInTurn: one after the other, on the
  // accept thread.
  enum class Mode { kThreadPerConnection, kInTurn };
  using Serve = std::function<void(int fd)>;  // the connection is closed when it returns

  // `serve` and what it reaches must stay valid until this listener is destroyed; an owner
  // declares its listener last, so the listener's threads end before the rest of it.
  LoopbackListener(const std::string& who, int backlog, Mode mode, Serve serve)
      : mode_(mode), serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0) {
      ::close(fd_);
      throw std::runtime_error(who + ": bind failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }

  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  static bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

  // Reads until `data` holds the whole request head; false when the connection ends first.
  static bool read_head(int fd, std::string& data) {
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // The answer is complete: nothing more is written, and the socket stays until the client
  // has read to the end and closed its side.
  static void finish(int fd) {
    char buf[4096];
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      if (mode_ == Mode::kInTurn) {
        serve_(c);
        ::close(c);
        continue;
      }
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] {
        serve_(c);
        ::close(c);
      });
    }
  }

  Mode mode_;
  Serve serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace tw::testkit
