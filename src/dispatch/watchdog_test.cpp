#include "dispatch/watchdog.h"
#include "support/capture_stderr.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <thread>
#include <future>

#include <nlohmann/json.hpp>

#include "dispatch/runtime.h"

namespace tw::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DeadlockReport, Lines) {
  auto with_browser = format_deadlock_report(dispatch::InflightEntry{"browser_navigate", 0}, 9000, 1700000000,
                                             Tri::kUnknown, Tri::kYes);
  EXPECT_EQ(with_browser,
            "=== TarnWheel 主线程死锁现场 ===\n"
            "时间(unix秒): 1700000000\n"
            "卡住的命令: browser_navigate (已卡 9000 ms, 进入于单调 0 ms) [内嵌浏览器命令]\n"
            "主线程已无响应: 9000 ms (阈值 8000)\n"
            "窗口最小化: 未知\n"
            "窗口在前台: 是\n"
            "说明: CPU≈0 的主线程死锁。若上面有命令名 → 该命令(主线程同步 webview 调用)死锁;\n"
            "若为 <无> → 死锁在 event loop 处理 webview 消息时, 看同目录 .dmp 的 native 栈。\n");
  auto plain = format_deadlock_report(dispatch::InflightEntry{"list_tasks", 42}, 8001, 5, Tri::kNo, Tri::kNo);
  EXPECT_NE(plain.find("卡住的命令: list_tasks (已卡 8001 ms, 进入于单调 42 ms)\n"), std::string::npos);
  auto none = format_deadlock_report(std::nullopt, 8001, 5, Tri::kNo, Tri::kNo);
  EXPECT_NE(none.find("卡住的命令: <无> —— 主线程卡在应用命令之外, 疑似 "), std::string::npos);
  EXPECT_NE(none.find("(见 minidump)\n"), std::string::npos);
  EXPECT_EQ(deadlock_file_path(fs::path("/x"), 7, "dmp"), fs::path("/x/deadlock-7.dmp"));
  EXPECT_EQ(deadlock_file_path(std::nullopt, 7, "log").parent_path(), fs::temp_directory_path());
}

TEST(StallDetector, ReportsOncePerStallAndAgainAfterRecovery) {
  StallDetector d;
  struct Step {
    uint64_t gap;
    bool report;
  };
  const Step steps[] = {{1000, false}, {8000, false}, {8001, true}, {9000, false}, {60000, false},
                        {1000, false}, {8500, true},  {8600, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.gap);
    EXPECT_EQ(d.should_report(s.gap), s.report);
  }
}

struct NullSink : EventSink {
  void emit(std::string_view, nlohmann::json) override {}
};

// The App's strand on a running io thread, as the program has it; the watchdog under test
// is started on it and must be gone before this goes.
struct RunningApp {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  NullSink sink;
  dispatch::App app{io, sink};

  RunningApp() { dispatch::inflight_reset_for_test(); }
  ~RunningApp() {
    work.reset();
    io.stop();
    runner.join();
  }
};

// The real thread against a blocked strand, with a short threshold instead of 8 s.
TEST(Watchdog, BlockedStrandIsReportedOnceWithItsCommandAndDumpOnlyWithoutOne) {
  std::string tmpl = tw_temp_template("tw-watchdog-XXXXXX");
  fs::path folder = mkdtemp(tmpl.data());
  RunningApp running;
  dispatch::App& app = running.app;

  std::atomic<uint64_t> unix_clock{1000};
  Options o;
  o.folder = folder;
  o.poll = 20ms;
  o.threshold_ms = 200;
  o.unix_now = [&] { return unix_clock.fetch_add(1); };
  auto watchdog = start_deadlock_watchdog(app, o);
  ASSERT_TRUE(watchdog);
  EXPECT_FALSE(start_deadlock_watchdog(app, o)) << "a second start does nothing";
  EXPECT_TRUE(fs::exists(folder / "watchdog-status.log"));

  auto block_strand = [&](std::chrono::milliseconds how_long, bool with_command) {
    std::promise<void> done;
    if (!with_command) {
      // A command on another lane wakes the watchdog and leaves while the strand stays
      // blocked by something that is no command.
      dispatch::command_inflight_enter("list_tasks");
    }
    boost::asio::post(app.main(), [&] {
      if (with_command) dispatch::command_inflight_enter("list_tasks");
      std::this_thread::sleep_for(how_long);
      if (with_command) dispatch::command_inflight_leave();
      done.set_value();
    });
    if (!with_command) {
      std::this_thread::sleep_for(50ms);
      dispatch::command_inflight_leave();
    }
    done.get_future().wait();
    std::this_thread::sleep_for(150ms);  // let the heartbeat land again
  };
  auto files = [&](std::string_view ext) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(folder)) {
      if (e.path().extension() == ext) out.push_back(e.path());
    }
    return out;
  };

  ::tw::testing::capture_stderr();
  block_strand(1200ms, true);
  auto logs = files(".log");
  std::erase_if(logs, [](const fs::path& p) { return p.filename() == "watchdog-status.log"; });
  ASSERT_EQ(logs.size(), 1u) << "one report per stall";
  std::ifstream in(logs[0]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("卡住的命令: list_tasks"), std::string::npos) << text;
  EXPECT_TRUE(files(".dmp").empty());
  struct stat st;
  ASSERT_EQ(::stat(logs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  block_strand(600ms, false);
  std::string log = ::tw::testing::captured_stderr();
  auto dumps = files(".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  // The dump sits beside its report, both named by the same time.
  fs::path report = dumps[0];
  report.replace_extension(".log");
  EXPECT_TRUE(fs::exists(report));
  EXPECT_NE(log.find("[watchdog] 死锁 minidump 已写入"), std::string::npos) << log;

  watchdog.reset();
  fs::remove_all(folder);
}

// The program makes itself undumpable, which hands its /proc entries to root: its own
// text dump still lists every thread with its state (as an ordinary user, where the test
// runs as root).
TEST(Watchdog, TheTextDumpOfAnUndumpableProcessListsItsThreads) {
  std::string tmpl = tw_temp_template("tw-watchdog-XXXXXX");
  fs::path folder = mkdtemp(tmpl.data());
  fs::permissions(folder, fs::perms::all);
  const pid_t child = ::fork();
  if (child == 0) {
    // The dump goes to a name inside the folder it stands in: the temporary folder may lie
    // below a home only its owner can enter, which the ordinary user could not walk through.
    if (::chdir(folder.c_str()) != 0) ::_exit(3);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    if (::prctl(PR_SET_DUMPABLE, 0) != 0 || ::prctl(PR_GET_DUMPABLE) != 0) ::_exit(4);
    std::promise<void> stop;
    std::thread other([f = stop.get_future()]() mutable { f.wait(); });
    const bool written = write_dump("undumpable.dmp");
    stop.set_value();
    other.join();
    std::ifstream in("undumpable.dmp");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t threads = 0;
    for (size_t at = text.find("\n  tid "); at != std::string::npos; at = text.find("\n  tid ", at + 1)) ++threads;
    ::_exit(!written ? 5 : threads < 2 ? 6 : text.find("state=?") != std::string::npos ? 7 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no ordinary user, 4: still dumpable, 5: not written, 6: threads missing, "
                                        "7: a thread without its state";
  fs::remove_all(folder);
}

std::vector<fs::path> threads_named(std::string_view name) {
  std::vector<fs::path> out;
  for (auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) out.push_back(t.path());
  }
  return out;
}

std::optional<fs::path> task_named(std::string_view name) {
  auto all = threads_named(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Voluntary and involuntary switches of one thread: each wake-up of a sleeping thread is one.
uint64_t switches_of(const fs::path& task) {
  std::ifstream in(task / "status");
  uint64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) total += std::stoull(line.substr(line.find(':') + 1));
  }
  return total;
}

// With nothing in flight the thread waits without a timer; a command arms the beat, and the
// beat stops again once the last command has left.
TEST(Watchdog, BeatsOnlyWhileACommandIsInFlight) {
  RunningApp running;
  Options o;
  o.poll = 5ms;
  auto watchdog = start_deadlock_watchdog(running.app, o);
  ASSERT_TRUE(watchdog);
  std::optional<fs::path> task;
  for (auto until = std::chrono::steady_clock::now() + 5s; !task && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
    task = task_named("deadlock-watchd");
  }
  ASSERT_TRUE(task);
  std::this_thread::sleep_for(20ms);
  auto idle_window = [&] {
    uint64_t before = switches_of(*task);
    std::this_thread::sleep_for(300ms);
    return switches_of(*task) - before;
  };
  EXPECT_LE(idle_window(), 1u) << "an idle watchdog wakes up (a 5 ms beat would be ~60)";

  dispatch::command_inflight_enter("list_tasks");
  EXPECT_GE(idle_window(), 20u) << "a command in flight arms the beat";
  dispatch::command_inflight_leave();
  std::this_thread::sleep_for(50ms);  // two beats to see the strand answer and disarm
  EXPECT_LE(idle_window(), 1u) << "the beat stops once nothing is in flight";
  watchdog.reset();
}

// The thread posts to the App's strand: once its handle is gone it must be gone too, so
// the App and its io_context can be destroyed right after (the program's exit does so).
TEST(Watchdog, StoppingJoinsTheThreadBeforeTheAppGoes) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto io = std::make_unique<boost::asio::io_context>();
    auto work = boost::asio::make_work_guard(*io);
    std::thread runner([&] { io->run(); });
    NullSink sink;
    auto app = std::make_unique<dispatch::App>(*io, sink);
    Options o;
    o.poll = 1ms;
    auto watchdog = start_deadlock_watchdog(*app, o);
    ASSERT_TRUE(watchdog);
    // The thread names itself once it runs; by then heartbeats are in flight.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (threads_named("deadlock-watchd").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(threads_named("deadlock-watchd").size(), 1u);
    watchdog.reset();
    // Joined: the kernel drops the thread's /proc entry a moment after join returns.
    until = std::chrono::steady_clock::now() + 2s;
    while (!threads_named("deadlock-watchd").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(threads_named("deadlock-watchd").empty());
    work.reset();
    io->stop();
    runner.join();
    app.reset();
    io.reset();
  }
}

}  // namespace
}  // namespace tw::watchdog
