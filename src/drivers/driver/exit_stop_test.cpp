#include "drivers/driver/exit_stop.h"
#include "support/capture_stderr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/testkit.h"

namespace tw::driver {
namespace {

namespace asio = boost::asio;

// The stop runs on the io context while the exiting thread waits, and the log line is the
// one the family's words make.
TEST(StopAtExit, LogsWhatTheStopEndedOrWhyItFailed) {
  testkit::NullSink sink;
  testkit::CommandRunner runner(sink);
  auto& io = runner.io();
  std::atomic<bool> on_io{false};
  auto counted = [&](size_t n, bool fail) -> asio::awaitable<size_t> {
    on_io = io.get_executor().running_in_this_thread();
    if (fail) throw std::runtime_error("the driver is gone");
    co_return n;
  };
  auto uncounted = [&](bool fail) -> asio::awaitable<void> {
    on_io = io.get_executor().running_in_this_thread();
    if (fail) throw std::runtime_error("no answer");
    co_return;
  };
  const ExitWords words{"claude CLI process tree(s)", "Claude processes"};
  struct Case {
    const char* what;
    std::function<void()> stop;
    std::string logged;
  };
  const Case cases[] = {
      {"a count", [&] { stop_at_exit(runner.app(), counted(3, false), words); },
       "[exit] killed 3 claude CLI process tree(s)\n"},
      {"nothing to end", [&] { stop_at_exit(runner.app(), counted(0, false), words); }, ""},
      {"a failed count", [&] { stop_at_exit(runner.app(), counted(1, true), words); },
       "[exit] stopping Claude processes failed: the driver is gone\n"},
      {"a server", [&] { stop_at_exit(runner.app(), uncounted(false), "dsh web"); }, ""},
      {"a failed server", [&] { stop_at_exit(runner.app(), uncounted(true), "dsh web"); },
       "[exit] stopping dsh web failed: no answer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    on_io = false;
    ::tw::testing::capture_stderr();
    c.stop();
    EXPECT_EQ(::tw::testing::captured_stderr(), c.logged);
    EXPECT_TRUE(on_io);
  }
}

}  // namespace
}  // namespace tw::driver
