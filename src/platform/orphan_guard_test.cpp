#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <gtest/gtest.h>
#include <sstream>

#include "platform/platform.h"
#include "platform/test_support.h"

namespace tw::platform {
namespace {

namespace asio = boost::asio;
using testing::alive;
using testing::eventually;
using testing::live_group_members;

struct HelperRun {
  ChildProcess helper;
  pid_t pgid = 0;
  pid_t guardian = 0;
};

// Starts the helper program, which registers `sh -c 'sleep 600 & sleep 600'` with its own
// guard, and waits until both sleeps run.
HelperRun start_helper(asio::io_context& io, const char* mode) {
  SpawnOptions o;
  o.program = TW_GUARD_HELPER;
  o.args = {mode};
  o.in = Stdio::kPipe;
  o.die_with_parent = false;
  HelperRun run{ChildProcess::spawn(o, io.get_executor())};
  asio::streambuf buf;
  asio::read_until(*run.helper.stdout_pipe, buf, '\n');
  std::istringstream line(
      std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())));
  line >> run.pgid >> run.guardian;
  return run;
}

TEST(OrphanGuard, RegisteredTreeDiesWhenItsOwnerIsKilledOrLeaves) {
  struct Case {
    const char* name;
    const char* mode;
  };
  const Case cases[] = {
      {"owner gets SIGKILL", "wait"},
      {"owner leaves through _exit without clean-up", "_exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    HelperRun run = start_helper(io, c.mode);
    ASSERT_GT(run.pgid, 1);
    ASSERT_GT(run.guardian, 1);
    // sh and at least its background sleep (dash may exec the last command in place).
    ASSERT_TRUE(eventually([&] { return live_group_members(run.pgid).size() >= 2; }));
    ASSERT_TRUE(alive(run.guardian));

    if (std::string(c.mode) == "wait") {
      ::kill(run.helper.pid(), SIGKILL);
    } else {
      run.helper.stdin_pipe->close();
    }
    run.helper.wait();

    EXPECT_TRUE(eventually([&] { return live_group_members(run.pgid).empty(); }))
        << live_group_members(run.pgid).size() << " process(es) of the group survived";
    EXPECT_TRUE(eventually([&] { return !alive(run.guardian); })) << "guardian lingers";
  }
}

TEST(OrphanGuard, KillAllEndsRegisteredGroupsAndSparesOurOwn) {
  asio::io_context io;
  auto guard = OrphanGuard::start();
  ASSERT_TRUE(guard->active());
  // Our own group is refused: if it were taken, kill_all would end this test process.
  guard->register_group(::getpgrp());
  orphan_guard_assign(guard, ::getpid());

  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "sleep 600 & sleep 600"};
  o.guard = guard;
  auto child = ChildProcess::spawn(o, io.get_executor());
  ASSERT_TRUE(eventually([&] { return live_group_members(child.pgid()).size() >= 2; }));

  guard->kill_all();
  EXPECT_EQ(child.wait().signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return live_group_members(child.pgid()).empty(); }));
}

TEST(OrphanGuard, AssignSkipsGoneProcessesAndInactiveGuards) {
  asio::io_context io;
  auto guard = OrphanGuard::start();
  // A pid that has been reaped: nothing is registered and nothing fails.
  SpawnOptions o;
  o.program = "true";
  auto child = ChildProcess::spawn(o, io.get_executor());
  const pid_t gone = child.pid();
  child.wait();
  orphan_guard_assign(guard, gone);
  orphan_guard_assign(nullptr, ::getpid());
  guard->kill_all();
  EXPECT_TRUE(alive(::getpid()));
}

}  // namespace
}  // namespace tw::platform
