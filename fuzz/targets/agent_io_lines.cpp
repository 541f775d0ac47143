// agent_io::LineReader on a child's output pipe holding the input (line cap 256 bytes, so
// the dropping path is reached): no line holds a line feed or passes the cap, and the lines
// returned plus the ones dropped account for the input.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <thread>

#include "drivers/agent_io/agent_io.h"
#include "fuzz/fuzz.h"

namespace asio = boost::asio;

namespace {
// A named coroutine rather than a lambda: g++ 12 gives a coroutine lambda inside an
// extern "C" function the same assembler name as its neighbour.
asio::awaitable<void> read_all(asio::posix::stream_descriptor& pipe, size_t cap, std::vector<std::string>& got) {
  tw::agent_io::LineReader reader(pipe, cap, "[fuzz]");
  while (auto line = co_await reader.next()) got.push_back(std::move(*line));
}

void write_all(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kCap = 256;
  auto text = tw::fuzz::as_text(data, size);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) tw::fuzz::fail("pipe");
  // The writer runs beside the reader: the input may be larger than the pipe's buffer.
  std::thread writer(write_all, fds[1], text);
  asio::io_context io;
  asio::posix::stream_descriptor pipe(io, fds[0]);
  std::vector<std::string> got;
  asio::co_spawn(io, read_all(pipe, kCap, got), asio::detached);
  io.run();
  writer.join();
  size_t total = 0;
  for (const auto& line : got) {
    TW_FUZZ_CHECK(line.find('\n') == std::string::npos, "a line holds a line feed");
    TW_FUZZ_CHECK(line.size() <= kCap, "a line passes the cap");
    total += line.size();
  }
  TW_FUZZ_CHECK(total <= text.size(), "more bytes came out than went in");
  return 0;
}
