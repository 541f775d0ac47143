#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "base/core/core.h"
#include "platform/orphan_guard.h"
#include "platform/proc_tree.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "platform/test_support.h"

namespace tw::platform {
namespace {

using testing::alive;
using testing::eventually;

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// Everything the reader gives until the end of the stream.
std::string read_all(PtyReader& r) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = r.read(buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

TEST(Pty, ChildLeadsASessionOnTheTerminalWithTheGivenSize) {
  boost::asio::io_context io;
  auto pair = PtyPair::open(0, 37);
  auto child = pair.spawn(sh("test -t 0 && test -t 1 && echo tty; stty size; "
                             "ps -o sid= -p $$ | tr -d ' '; echo $$"),
                          io.get_executor());
  auto reader = pair.clone_reader();
  std::string out = read_all(reader);
  child.wait();
  EXPECT_NE(out.find("tty"), std::string::npos) << out;
  // Zero columns become one; the terminal's line discipline turns "\n" into "\r\n".
  EXPECT_NE(out.find("37 1\r\n"), std::string::npos) << out;
  // The shell's session is its own pid.
  std::string pid = std::to_string(child.pgid());
  EXPECT_NE(out.find(pid + "\r\n" + pid), std::string::npos) << out;
}

TEST(Pty, WritesReachTheChildAndResizeIsSeen) {
  boost::asio::io_context io;
  auto pair = PtyPair::open(80, 24);
  auto child = pair.spawn(sh("read line; echo \"got:$line\"; read again; stty size"), io.get_executor());
  auto reader = pair.clone_reader();
  auto writer = pair.take_writer();
  ASSERT_TRUE(writer.write_all("你好 pty\n"));
  ASSERT_TRUE(pair.resize(132, 50));
  ASSERT_TRUE(writer.write_all("\n"));
  std::string out = read_all(reader);
  child.wait();
  EXPECT_NE(out.find("got:你好 pty"), std::string::npos) << out;
  EXPECT_NE(out.find("50 132"), std::string::npos) << out;
}

TEST(Pty, CloseEndsABlockedReadEvenWhileTheTerminalStaysOpen) {
  boost::asio::io_context io;
  auto pair = PtyPair::open(80, 24);
  auto child = pair.spawn(sh("sleep 30"), io.get_executor());
  auto reader = pair.clone_reader();
  ssize_t got = -2;
  std::thread t([&] {
    char buf[64];
    got = reader.read(buf, sizeof buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pair.close();
  t.join();
  EXPECT_EQ(got, 0);
  child.kill_tree();
}

TEST(Pty, SessionKillEndsJobControlGroupsAndMarkedChildren) {
  boost::asio::io_context io;
  auto guard = OrphanGuard::start();
  auto pair = PtyPair::open(80, 24);
  SpawnOptions o;
  o.program = "bash";
  o.args = {"--norc", "--noprofile", "-i"};
  o.guard = guard;
  auto child = pair.spawn(o, io.get_executor());
  auto reader = pair.clone_reader();
  auto writer = pair.take_writer();
  // A background job of an interactive shell runs in a process group of its own.
  ASSERT_TRUE(writer.write_all("sleep 300 & echo j\"\"ob:$!\n"));
  std::string seen;
  char buf[4096];
  pid_t job = 0;
  ASSERT_TRUE(eventually([&] {
    ssize_t n = reader.read(buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<size_t>(n));
    auto at = seen.find("job:");
    auto end = at == std::string::npos ? at : seen.find('\r', at);
    if (end == std::string::npos) return false;
    job = static_cast<pid_t>(std::stol(seen.substr(at + 4, end - at - 4)));
    return true;
  }));
  ASSERT_GT(job, 0);
  EXPECT_NE(::getpgid(job), child.pgid());
  const pid_t shell = child.pid();
  kill_session_tree(shell, child.marker());
  child.kill_tree();
  EXPECT_TRUE(eventually([&] { return !alive(job) && !alive(shell); }));
}

TEST(Pty, OpenRefusesNothingAndSpawnErrorsNameTheProgram) {
  boost::asio::io_context io;
  auto pair = PtyPair::open(10, 10);
  SpawnOptions o;
  o.program = "/nonexistent/tw-no-such-program";
  try {
    pair.spawn(o, io.get_executor());
    FAIL() << "spawn should fail";
  } catch (const AppError& e) {
    EXPECT_NE(std::string(e.what()).find("tw-no-such-program"), std::string::npos);
  }
}

}  // namespace
}  // namespace tw::platform
