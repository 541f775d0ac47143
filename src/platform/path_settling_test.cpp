// The PATH a start completes in the background: what reads it waits for the completion,
// the edits made meanwhile land after it in order, and the completing thread never waits.
#include "platform/path_settling.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace tw::platform {
namespace {

TEST(PathSettling, ReadersWaitForTheCompletionAndEditsLandAfterIt) {
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  hold_path();
  when_path_settled([&] { note("edit 1"); });
  when_path_settled([&] {
    note("edit 2");
    when_path_settled([&] { note("edit 3"); });
  });
  // A child's environment is a reader too.
  std::thread reader([&] {
    Environment env = Environment::current();
    note("reader");
  });
  std::thread completion([&] {
    completing_path_on_this_thread();
    wait_for_settled_path(std::chrono::seconds(30));  // its own read: no wait
    note("completed");
    settle_path();
  });
  completion.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"completed", "edit 1", "edit 2", "edit 3", "reader"}));

  // Once complete, an edit runs at once and nothing waits.
  when_path_settled([&] { note("at once"); });
  EXPECT_EQ(order.back(), "at once");
}

TEST(PathSettling, AReaderWaitsNoLongerThanItsLimit) {
  hold_path();
  const auto start = std::chrono::steady_clock::now();
  wait_for_settled_path(std::chrono::milliseconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  settle_path();
  wait_for_settled_path(std::chrono::seconds(30));
}

}  // namespace
}  // namespace tw::platform
