#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <fstream>
#include <sstream>

#include "platform/orphan_guard.h"
#include "platform/process.h"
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
HelperRun start_helper(asio::io_context& io, const char* mode, const std::string& script = {}) {
  SpawnOptions o;
  o.program = TW_GUARD_HELPER;
  o.args = {mode};
  if (!script.empty()) o.args.push_back(script);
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

// A tool that made a session of its own and whose parent then left has neither the
// group nor a parent link back to the agent: only its launch marker leads to it.
TEST(OrphanGuard, DetachedToolOfAKilledOwnerDiesByItsMarker) {
  testing::TempDir tmp;
  const auto pid_file = tmp.path() / "tool.pid";
  asio::io_context io;
  HelperRun run = start_helper(io, "wait",
                               "(setsid sh -c 'echo $$ > " + pid_file.string() +
                                   "; exec sleep 600' &); exec sleep 600");
  ASSERT_GT(run.guardian, 1);
  pid_t tool = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> tool) && alive(tool);
  }));
  ASSERT_NE(::getpgid(tool), run.pgid);

  ::kill(run.helper.pid(), SIGKILL);
  run.helper.wait();
  EXPECT_TRUE(eventually([&] { return !alive(tool); }, std::chrono::seconds(3)));
  EXPECT_TRUE(eventually([&] { return live_group_members(run.pgid).empty(); }));
  if (alive(tool)) ::kill(tool, SIGKILL);
}

// Another run's marker is not ours: its processes survive our guardian.
TEST(OrphanGuard, MarkersAreUniquePerRunAndLaunch) {
  auto a = OrphanGuard::start();
  auto b = OrphanGuard::start();
  EXPECT_NE(a->instance(), b->instance());
  const std::string first = a->next_launch_marker();
  const std::string second = a->next_launch_marker();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind(a->instance() + "-", 0), 0u);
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
