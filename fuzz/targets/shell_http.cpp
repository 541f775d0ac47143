// shell::Server: the input is sent as raw bytes on one loopback connection to a real
// server (then the sending side is closed) and the answer read to the end. "{PORT}" and
// "{TOKEN}" in the input become the server's port and per-launch secret, so the seeds reach
// past the Host and token checks into the WebSocket and call frames. A connection that
// did not present the secret is never upgraded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <cstring>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "fuzz/fuzz.h"
#include "shell/shell.h"

namespace {

struct Running {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  tw::shell::Server server{io, [](tw::dispatch::CommandCall call, const std::shared_ptr<tw::dispatch::CallLane>&) {
                             if (call.reply) call.reply(false, std::string("refused"));
                           }};
  std::thread thread{[this] { io.run(); }};
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running* running = new Running;  // lives to the end of the process
  auto& server = running->server;
  std::string input(tw::fuzz::as_text(data, size));
  std::string request = replace_all(replace_all(input, "{PORT}", std::to_string(server.port())), "{TOKEN}",
                                    server.token());
  const bool has_secret = request.find(server.token()) != std::string::npos;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Interrupted by libFuzzer's timer, the connection goes on being made: wait for it.
    int err = errno;
    if (err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, 60000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0 && err != EINTR) tw::fuzz::fail(std::string("connect: ") + std::strerror(err));
  }
  // Closed by a reset once the answer is read: thousands of runs a minute would otherwise
  // leave as many local ports waiting in TIME_WAIT.
  linger no_wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 60000);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's own timer ticks
    if (ready <= 0) break;  // a server that holds on is reported by the fuzzer's time-out
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!has_secret)
    TW_FUZZ_CHECK(answer.find(" 101 ") == std::string::npos, "upgraded a connection without the secret");
  return 0;
}
