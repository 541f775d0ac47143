#include "drivers/agent_io/spawn.h"
#include "drivers/agent_io/piped_child.h"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace tw::agent_io {
namespace {

namespace asio = boost::asio;

TEST(SpawnTest, ExitTextsInBothWordings) {
  struct Case {
    const char* name;
    std::optional<platform::ExitStatus> status;
    std::string zh;
    std::string en;
  };
  const Case cases[] = {
      {"exited", platform::ExitStatus{0, std::nullopt}, "退出码 0", "exit code: 0"},
      {"exited with a code", platform::ExitStatus{3, std::nullopt}, "退出码 3", "exit code: 3"},
      {"killed", platform::ExitStatus{std::nullopt, 9}, "信号 9", "signal: 9"},
      {"lost to another reaper", platform::ExitStatus{}, "状态未知", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exit_text(c.status), c.zh);
    EXPECT_EQ(exit_text_en(*c.status), c.en);
  }
  EXPECT_EQ(exit_text(std::nullopt), "状态未知");
  EXPECT_EQ(exit_text_en(platform::ExitStatus{}, "signal: 0"), "signal: 0");
}

// Runs `body` on a fresh io_context to its end.
template <class T>
T run(std::function<asio::awaitable<T>(asio::io_context&)> body) {
  asio::io_context io;
  auto f = asio::co_spawn(io, body(io), asio::use_future);
  io.run();
  return f.get();
}

TEST(SpawnTest, ThreePipesOutOfTheHandleAndAQuietChildReaped) {
  auto got = run<std::pair<std::string, std::optional<platform::ExitStatus>>>([](asio::io_context& io)
      -> asio::awaitable<std::pair<std::string, std::optional<platform::ExitStatus>>> {
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    // More standard error than a pipe holds: the drain keeps the child from blocking.
    o.args = {"-c", "head -c 200000 /dev/zero >&2; cat"};
    PipedChild piped = spawn_piped(o, io.get_executor());
    EXPECT_FALSE(piped.child->stdin_pipe || piped.child->stdout_pipe || piped.child->stderr_pipe);
    drain_and_drop(std::move(piped.err));
    std::string hello = "hello";
    co_await asio::async_write(piped.in, asio::buffer(hello), asio::use_awaitable);
    piped.in.close();
    std::string out(5, '\0');
    co_await asio::async_read(piped.out, asio::buffer(out), asio::use_awaitable);
    auto status = co_await reap_after_output(*piped.child);
    co_return std::make_pair(out, status);
  });
  EXPECT_EQ(got.first, "hello");
  ASSERT_TRUE(got.second);
  EXPECT_EQ(got.second->code, 0);
}

TEST(SpawnTest, AChildThatStaysAfterItsOutputEndedIsEnded) {
  auto status = run<std::optional<platform::ExitStatus>>([](asio::io_context& io)
      -> asio::awaitable<std::optional<platform::ExitStatus>> {
    platform::SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    PipedChild piped = spawn_piped(o, io.get_executor());
    co_return co_await reap_after_output(*piped.child);
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace tw::agent_io
