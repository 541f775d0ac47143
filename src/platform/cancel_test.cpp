#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/cancel.h"
#include "platform/test_support.h"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;
using testing::alive;
using testing::TempDir;

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  return o;
}

pid_t read_pid(const std::filesystem::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A raised token ends the child and what it started at once, however long the run may
// take; raised first, the run ends as soon as it began; a child that ended on its own
// keeps its own answer.
TEST(RunCancellable, EndsTheTreeOnlyWhenRaisedFirst) {
  TempDir tmp;
  const auto pids = tmp.path() / "pids";
  {
    CancelToken token;
    std::thread raise([&] {
      for (int i = 0; i < 500 && read_pid(pids.string() + ".child") == 0; ++i) std::this_thread::sleep_for(10ms);
      token.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto run = run_cancellable(sh("sleep 600 & echo $! > '" + pids.string() + ".child'; echo started; wait"),
                               std::chrono::hours(1), token);
    raise.join();
    EXPECT_TRUE(run.cancelled);
    EXPECT_FALSE(run.output.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    const pid_t child = read_pid(pids.string() + ".child");
    ASSERT_GT(child, 0);
    for (int i = 0; i < 100 && alive(child); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(child)) << "the run's child outlived the cancel";
  }
  {
    CancelToken token;
    token.cancel();
    token.cancel();
    const auto start = std::chrono::steady_clock::now();
    auto run = run_cancellable(sh("sleep 600"), std::chrono::hours(1), token);
    EXPECT_TRUE(run.cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  {
    CancelToken token;
    auto run = run_cancellable(sh("echo done; exit 3"), std::chrono::hours(1), token);
    token.cancel();
    EXPECT_FALSE(run.cancelled);
    EXPECT_EQ(run.output.out, "done\n");
    EXPECT_EQ(run.output.status.code, 3);
  }
}

}  // namespace
}  // namespace tw::platform
