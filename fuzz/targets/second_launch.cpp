// shell::SingleInstance: the input is sent as a later launch's hand-off on the instance
// socket of a real listener. A line is answered "ok" after its arguments were delivered;
// anything else ends the connection without an answer.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <thread>

#include "fuzz/fuzz.h"
#include "shell/shell.h"

namespace {

struct Running {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::filesystem::path path = tw::fuzz::scratch_dir() / "instance.sock";
  std::atomic<int> delivered{0};
  std::unique_ptr<tw::shell::SingleInstance> instance =
      tw::shell::SingleInstance::listen(io, path, [this](std::vector<std::string>, std::string) { ++delivered; });
  std::thread thread{[this] { io.run(); }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running* running = new Running;  // lives to the end of the process
  if (!running->instance) tw::fuzz::fail("listen");
  auto text = tw::fuzz::as_text(data, size);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, running->path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) tw::fuzz::fail("connect");
  const int before = running->delivered.load();
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[256];
  std::string how = "end of stream";
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 60000);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's own timer ticks
    if (ready <= 0) {  // past the fuzzer's own time-out: a hang is reported there
      how = "no answer";
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) how = std::string("recv: ") + std::strerror(errno);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const bool line = text.find('\n') != std::string_view::npos;
  TW_FUZZ_CHECK(answer == (line ? "ok\n" : ""), "unexpected answer \"" + answer + "\" (" + how + ", delivered " +
                                                      std::to_string(running->delivered.load() - before) + ")");
  TW_FUZZ_CHECK(running->delivered.load() == before + (line ? 1 : 0), "arguments not delivered once");
  return 0;
}
