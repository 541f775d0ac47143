#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>

#include "base/core/core.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/agent_io/within.h"

namespace tw::agent_io {
namespace {

// Lines of `input` as a LineReader with `cap` cuts them from a real pipe.
std::vector<std::string> read_all(const std::string& input, size_t cap) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  asio::io_context io;
  asio::posix::stream_descriptor in(io, fds[0]);
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<std::string> out;
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        LineReader r(in, cap, "[test]");
        while (auto line = co_await r.next()) out.push_back(*line);
      },
      asio::use_future);
  io.run();
  writer.join();
  f.get();
  return out;
}

TEST(Within, AFailureArrivesAtOnceAndOnlyTheLimitIsATimeOut) {
  asio::io_context io;
  auto run = [&](asio::awaitable<int> op, std::chrono::milliseconds limit) {
    auto f = asio::co_spawn(io, within(std::move(op), limit), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  auto fails = []() -> asio::awaitable<int> {
    throw AppError::io("pipe closed");
    co_return 0;
  };
  auto answers = []() -> asio::awaitable<int> { co_return 7; };
  auto never = []() -> asio::awaitable<int> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return 0;
  };
  // With an hour's limit, a failure that waited for the limit would hang the test.
  try {
    run(fails(), std::chrono::hours(1));
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kIo);
    EXPECT_EQ(e.text(), "pipe closed");
  }
  EXPECT_EQ(run(answers(), std::chrono::hours(1)), 7);
  EXPECT_EQ(run(never(), std::chrono::milliseconds(20)), std::nullopt);
}

TEST(LineReader, CutsLines) {
  struct Case {
    std::string name;
    std::string input;
    size_t cap;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"plain and CRLF", "a\r\nb\n\nc", 64, {"a", "b", "", "c"}},
      {"over-long line dropped, reading goes on", "short\n" + std::string(200, 'x') + "\nafter\n", 32, {"short", "after"}},
      {"over-long last line without a line feed", "ok\n" + std::string(100, 'y'), 16, {"ok"}},
      {"many lines across reads", [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += std::to_string(i) + "\n";
         return s;
       }(), 64, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_all(c.input, c.cap);
    if (c.name == "many lines across reads") {
      ASSERT_EQ(got.size(), 5000u);
      EXPECT_EQ(got.back(), "4999");
      continue;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(StdinWriter, WritesWholeLinesAndFailsOnAClosedReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  auto writer = std::make_shared<StdinWriter>(asio::posix::stream_descriptor(io, fds[1]));
  auto f = asio::co_spawn(io, writer->write("hello\n"), asio::use_future);
  io.run();
  f.get();
  char buf[16] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "hello\n");
  ::close(fds[0]);
  io.restart();
  auto g = asio::co_spawn(io, writer->write("again\n"), asio::use_future);
  io.run();
  EXPECT_ANY_THROW(g.get());
  writer->close();
  io.restart();
  auto h = asio::co_spawn(io, writer->write("x\n"), asio::use_future);
  io.run();
  EXPECT_ANY_THROW(h.get());
}

}  // namespace
}  // namespace tw::agent_io
