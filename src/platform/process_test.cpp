#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/core/core.h"
#include "platform/child_reaper.h"
#include "platform/orphan_guard.h"
#include "platform/proc_tree.h"
#include "platform/process.h"
#include "platform/test_support.h"

namespace tw::platform {
namespace {

namespace asio = boost::asio;
using testing::alive;
using testing::eventually;
using testing::live_group_members;
using testing::ScopedEnv;
using testing::TempDir;

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  return o;
}

TEST(RunToCompletion, PassesEnvironmentFolderAndPipes) {
  TempDir tmp;
  ScopedEnv leak("TW_LEAK", "from-parent");
  SpawnOptions o = sh(R"x(printf '%s|%s|%s|' "$FOO" "${TW_LEAK-unset}" "$(pwd)"; cat; echo oops >&2)x");
  o.env = Environment();
  o.env.set("PATH", "/usr/bin:/bin");
  o.env.set("FOO", "bar baz");
  o.cwd = tmp.path();
  o.in = Stdio::kPipe;
  auto r = run_to_completion(o, std::chrono::seconds(30), "line one\nline two\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "bar baz|unset|" + tmp.path().string() + "|line one\nline two\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(RunToCompletion, ReportsExitCodeAndSignal) {
  struct Case {
    const char* script;
    std::optional<int> code, signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run_to_completion(sh(c.script), std::chrono::seconds(30));
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(r.status.signal, c.signal);
  }
}

TEST(RunToCompletion, ArgumentsAreNeverInterpretedByAShell) {
  SpawnOptions o;
  o.program = "printf";
  o.args = {"%s\n", "$(echo no); rm -rf /nonexistent", "it's \"quoted\""};
  auto r = run_to_completion(o, std::chrono::seconds(30));
  EXPECT_EQ(r.out, "$(echo no); rm -rf /nonexistent\nit's \"quoted\"\n");
}

TEST(RunToCompletion, TimeOutKillsTheWholeGroup) {
  auto r = run_to_completion(sh("sleep 600 & sleep 600"), std::chrono::milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
}

TEST(RunToCompletion, ReturnsWhenChildExitsEvenIfAGrandchildHoldsThePipe) {
  // The background sleep inherits stdout; the run must still end with the shell.
  auto r = run_to_completion(sh("sleep 600 & echo $!; exit 0"), std::chrono::seconds(30));
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.status.success());
  const pid_t straggler = std::stoi(r.out);
  EXPECT_TRUE(alive(straggler));
  ::kill(straggler, SIGKILL);
}

TEST(Spawn, FailuresCarryProgramAndSystemText) {
  TempDir tmp;
  testing::write_file(tmp.path() / "not-exec", "#!/bin/sh\n");
  struct Case {
    const char* name;
    SpawnOptions options;
    std::string want;
  };
  SpawnOptions missing;
  missing.program = "tw-no-such-program";
  SpawnOptions not_exec;
  not_exec.program = (tmp.path() / "not-exec").string();
  SpawnOptions bad_cwd = sh("true");
  bad_cwd.cwd = tmp.path() / "gone";
  const Case cases[] = {
      {"missing", missing, "io error: spawn tw-no-such-program: No such file or directory"},
      {"not executable", not_exec,
       "io error: spawn " + (tmp.path() / "not-exec").string() + ": Permission denied"},
      {"bad working folder", bad_cwd,
       "io error: spawn sh: working folder " + (tmp.path() / "gone").string() + ": No such file or directory"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ChildProcess::spawn(c.options, io.get_executor());
      ADD_FAILURE() << "spawn succeeded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::kIo);
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

pid_t pgid_of(pid_t pid) {
  for (const auto& e : read_process_table()) {
    if (e.pid == pid) return e.pgid;
  }
  return -1;
}

TEST(ChildProcess, LeadsItsOwnGroupAndTalksThroughAsioPipes) {
  asio::io_context io;
  SpawnOptions o;
  o.program = "cat";
  o.in = Stdio::kPipe;
  auto child = ChildProcess::spawn(o, io.get_executor());
  EXPECT_EQ(child.pgid(), child.pid());
  EXPECT_EQ(pgid_of(child.pid()), child.pid());
  EXPECT_NE(child.pgid(), ::getpgrp());

  std::string echoed;
  std::optional<ExitStatus> status;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto in = std::move(*child.stdin_pipe);
        auto out = err_no_stdout(child.stdout_pipe);
        co_await asio::async_write(in, asio::buffer(std::string("ping\n")), asio::use_awaitable);
        asio::streambuf buf;
        co_await asio::async_read_until(out, buf, '\n', asio::use_awaitable);
        echoed.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        in.close();
        status = co_await child.async_wait();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(echoed, "ping\n");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(child.pid(), 0);
  EXPECT_THROW(err_no_stdout(child.stdout_pipe), AppError);
  try {
    err_no_stderr(child.stdin_pipe);
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "internal: no stderr");
  }
}

TEST(ChildProcess, DiesWithTheThreadThatSpawnedIt) {
  asio::io_context io;
  std::optional<ChildProcess> child;
  std::thread([&] {
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"600"};
    child.emplace(ChildProcess::spawn(o, io.get_executor()));
  }).join();
  EXPECT_EQ(child->wait().signal, SIGKILL);
}

TEST(ChildProcess, DestructorEndsARunningTree) {
  asio::io_context io;
  pid_t pgid = 0;
  {
    auto child = ChildProcess::spawn(sh("sleep 600 & sleep 600"), io.get_executor());
    pgid = child.pgid();
    ASSERT_TRUE(eventually([&] { return live_group_members(pgid).size() >= 2; }));
  }
  EXPECT_TRUE(eventually([&] { return live_group_members(pgid).empty(); }));
}

TEST(KillProcessTree, ReachesAGrandchildThatCalledSetsid) {
  asio::io_context io;
  // In a non-interactive shell the background job is not a group leader, so setsid(1)
  // calls setsid() in place: $! is the grandchild, now in a session of its own.
  auto child = ChildProcess::spawn(sh("setsid sleep 600 & echo $!; wait"), io.get_executor());
  asio::streambuf buf;
  asio::read_until(*child.stdout_pipe, buf, '\n');
  const pid_t grandchild = std::stoi(std::string(asio::buffers_begin(buf.data()),
                                                 asio::buffers_end(buf.data())));
  ASSERT_TRUE(eventually([&] { return pgid_of(grandchild) == grandchild; }))
      << "the grandchild never left its parent's group";
  EXPECT_NE(pgid_of(grandchild), child.pgid());

  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await kill_process_tree_async(child);
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(child.pid(), 0);  // reaped
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

// A tree asked to end gently gets the time it takes to write what it holds, a member that
// outlives its leader included; one that ignores the request is killed once the grace is over.
TEST(EndProcessTreeGently, WaitsForEveryMemberUpToTheGrace) {
  struct Case {
    const char* name;
    const char* script;  // says "ready" once its trap is set; writes $OUT as it ends
    std::chrono::milliseconds grace;
    bool written;
    // Ending well before the grace is over shows the wait was for the tree, not the clock.
    std::chrono::milliseconds at_least, below;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"the leader writes as it ends",
       "trap 'sleep 0.3; echo kept > \"$OUT\"; exit 0' TERM; echo ready; while :; do sleep 0.05; "
       "done",
       milliseconds(10000), true, milliseconds(300), milliseconds(8000)},
      {"a member writes after its leader ended",
       "(trap 'sleep 0.3; echo kept > \"$OUT\"; exit 0' TERM; echo ready; while :; do sleep 0.05; "
       "done) & exec sleep 600",
       milliseconds(10000), true, milliseconds(300), milliseconds(8000)},
      {"the request is ignored", "trap '' TERM; echo ready; while :; do sleep 0.05; done",
       milliseconds(500), false, milliseconds(500), milliseconds(8000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto out = tmp.path() / "out";
    asio::io_context io;
    SpawnOptions o = sh(c.script);
    o.env.set("OUT", out.string());
    auto child = ChildProcess::spawn(o, io.get_executor());
    const pid_t pgid = child.pgid();
    asio::streambuf buf;
    asio::read_until(*child.stdout_pipe, buf, "ready\n");
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(io, end_process_tree_gently(child, c.grace), asio::detached);
    io.run();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(std::filesystem::exists(out), c.written);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(child.pid(), 0);  // reaped
    EXPECT_TRUE(live_group_members(pgid).empty());
  }
}

TEST(KillProcessTree, TreeMembersFollowGroupAndParentLinks) {
  const pid_t self = ::getpid();
  // 100 leads group 100; 101 is in it; 102 left with setsid (own group) but is 101's
  // child; 103 is 102's child; 200 is unrelated; our own pid is never a member.
  const std::vector<ProcEntry> table = {
      {1, 0, 1},       {100, self, 100}, {101, 100, 100}, {102, 101, 102},
      {103, 102, 102}, {200, 1, 200},    {self, 1, self}, {104, 1, 100},
  };
  auto members = tree_members(table, 100, 100);
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<pid_t>{100, 101, 102, 103, 104}));
  EXPECT_EQ(tree_members(table, 102, 0), (std::vector<pid_t>{102, 103}));
  EXPECT_TRUE(tree_members(table, 999, 0).empty());
}

// The tool of a contained child that made a session of its own and lost its parent: the
// tree kill finds it by its launch marker, while the child runs and after it has ended.
TEST(KillProcessTree, ReachesADetachedToolByItsLaunchMarker) {
  struct Case {
    const char* name;
    const char* after;  // what the child does once the tool runs
    bool reap_first;
    bool async;
  };
  const Case cases[] = {
      {"child still running, kill_tree", "exec sleep 600", false, false},
      {"child ended and reaped, kill_tree", "exit 0", true, false},
      {"child ended and reaped, kill_process_tree_async", "exit 0", true, true},
  };
  auto guard = OrphanGuard::start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto pid_file = tmp.path() / "tool.pid";
    asio::io_context io;
    SpawnOptions o = sh("(setsid sh -c 'echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() +
                        ".tmp " + pid_file.string() + "; exec sleep 600' &); " + c.after);
    o.guard = guard;
    auto child = ChildProcess::spawn(o, io.get_executor());
    EXPECT_FALSE(child.marker().empty());
    pid_t tool = 0;
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(in >> tool) && alive(tool);
    }));
    EXPECT_NE(pgid_of(tool), child.pgid());
    EXPECT_EQ(processes_with_marker(child.marker()).size(), c.reap_first ? 1u : 2u);
    if (c.reap_first) child.wait();
    if (c.async) {
      asio::co_spawn(io, kill_process_tree_async(child), asio::detached);
      io.run();
    } else {
      child.kill_tree();
    }
    EXPECT_TRUE(eventually([&] { return !alive(tool); }, std::chrono::seconds(3)));
    if (alive(tool)) ::kill(tool, SIGKILL);
  }
}

// A child without a guard is not contained and carries no marker; its environment is
// exactly what was asked for.
TEST(Spawn, OnlyGuardedChildrenCarryALaunchMarker) {
  auto guard = OrphanGuard::start();
  SpawnOptions o = sh("printf '%s' \"${TARNWHEEL_LAUNCH-none}\"");
  EXPECT_EQ(run_to_completion(o, std::chrono::seconds(30)).out, "none");
  o.guard = guard;
  std::string marked = run_to_completion(o, std::chrono::seconds(30)).out;
  EXPECT_EQ(marked.rfind(guard->instance() + "-", 0), 0u) << marked;
}

// With the subreaper on, a tool whose parent left comes back to us, and once it ends it
// is reaped; the children this layer started and another library's child keep their
// statuses for their own waits.
TEST(ChildReaper, ReapsAdoptedOrphansAndLeavesOtherChildrenAlone) {
  auto guard = OrphanGuard::start();
  auto reaper = ChildReaper::start(guard->instance(), std::chrono::milliseconds(20));
  TempDir tmp;
  const auto pid_file = tmp.path() / "tool.pid";
  asio::io_context io;

  // Another library's child: forked directly, ends after a while, waited for by its owner.
  const pid_t foreign = ::fork();
  if (foreign == 0) {
    ::usleep(400 * 1000);
    ::_exit(5);
  }
  SpawnOptions o = sh("(setsid sh -c 'echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() + ".tmp " +
                      pid_file.string() + "; exec sleep 0.5' &); exit 7");
  o.guard = guard;
  auto child = ChildProcess::spawn(o, io.get_executor());
  pid_t tool = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> tool) && tool > 0;
  }));
  auto parent_of = [](pid_t pid) {
    for (const auto& e : read_process_table()) {
      if (e.pid == pid) return e.ppid;
    }
    return pid_t{0};
  };
  EXPECT_TRUE(eventually([&] { return parent_of(tool) == ::getpid(); })) << "the orphan was not adopted";
  // Our child has ended by now; several passes of the reaper must leave it to us.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(child.wait().code, 7);
  // The tool ends by itself and is reaped: its /proc entry goes.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(tool)); },
                         std::chrono::seconds(3)));
  // A daemon left by a child without a marker (as git's background gc is) that made a
  // session of its own is reaped as well.
  const auto daemon_file = tmp.path() / "daemon.pid";
  auto plain = ChildProcess::spawn(sh("(setsid sh -c 'echo $$ > " + daemon_file.string() + ".tmp; mv " +
                                      daemon_file.string() + ".tmp " + daemon_file.string() + "; exec sleep 0.3' &)"),
                                   io.get_executor());
  EXPECT_EQ(plain.wait().code, 0);
  pid_t daemon = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(daemon_file);
    return static_cast<bool>(in >> daemon) && daemon > 0;
  }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(daemon)); },
                         std::chrono::seconds(3)));
  int st = 0;
  ASSERT_EQ(::waitpid(foreign, &st, 0), foreign);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 5);
}

// An agent's sandbox wrapper clears its environment and stays in our session, in the
// group of the agent that left it: seen alive without a marker, it is still ours, and it
// is reaped once it ends rather than left a zombie for an owner it does not have.
TEST(ChildReaper, ReapsAnUnmarkedOrphanOfOneOfOurGroupsOnceItEnds) {
  auto guard = OrphanGuard::start();
  auto reaper = ChildReaper::start(guard->instance(), std::chrono::milliseconds(20));
  TempDir tmp;
  const auto pid_file = tmp.path() / "wrapper.pid";
  asio::io_context io;
  SpawnOptions o = sh("(env -i sh -c 'echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() + ".tmp " +
                      pid_file.string() + "; exec sleep 0.8' &); exit 0");
  o.guard = guard;
  auto child = ChildProcess::spawn(o, io.get_executor());
  EXPECT_EQ(child.wait().code, 0);
  pid_t wrapper = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> wrapper) && wrapper > 0;
  }));
  auto entry_of = [](pid_t pid) {
    for (const auto& e : read_process_table()) {
      if (e.pid == pid) return e;
    }
    return ProcEntry{};
  };
  ASSERT_TRUE(eventually([&] { return entry_of(wrapper).ppid == ::getpid(); })) << "the orphan was not adopted";
  ASSERT_EQ(entry_of(wrapper).sid, ::getsid(0));
  ASSERT_NE(entry_of(wrapper).pgid, ::getpgrp());
  reaper->reap_now();  // seen alive, without a marker
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(wrapper)); },
                         std::chrono::seconds(5)))
      << "state " << entry_of(wrapper).state;
}

// Spawns from several threads at once go on side by side while the reaper looks at our
// children as often as it can: every child's status still reaches the one who started it,
// even one that has long ended before it is waited for, and none is taken for a stray and
// reaped in its place.
TEST(ChildReaper, ChildrenSpawnedSideBySideKeepTheirStatuses) {
  auto guard = OrphanGuard::start();
  auto reaper = ChildReaper::start(guard->instance(), std::chrono::milliseconds(1));
  std::atomic<bool> done{false};
  std::thread looks([&] {
    while (!done) reaper->reap_now();
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  const auto code_of = [](int t, int i) { return 1 + (t * kEach + i) % 100; };
  asio::io_context io;
  std::vector<std::vector<int>> codes(kThreads);
  std::vector<std::thread> spawners;
  for (int t = 0; t < kThreads; ++t) {
    spawners.emplace_back([&, t] {
      std::vector<ChildProcess> children;
      for (int i = 0; i < kEach; ++i) {
        SpawnOptions o = sh("exit " + std::to_string(code_of(t, i)));
        o.guard = guard;
        children.push_back(ChildProcess::spawn(o, io.get_executor()));
      }
      // Ended and unwaited while the reaper goes on looking.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      for (auto& c : children) codes[t].push_back(c.wait().code.value_or(-1));
    });
  }
  for (auto& s : spawners) s.join();
  done = true;
  looks.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(codes[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(codes[t][i], code_of(t, i)) << "thread " << t << " child " << i;
  }
}

}  // namespace
}  // namespace tw::platform
