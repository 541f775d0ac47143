#include "agent_config/hooks/hooks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/testkit.h"

namespace tw::hooks {
namespace {

using Json = nlohmann::json;

// The managed settings themselves are Claude Code's file, read in its room; the command
// answers what the reader it is given finds.
TEST(ManagedHooks, CommandAnswersTheManagedDisableAllHooksFlag) {
  testkit::NullSink sink;
  testkit::CommandRunner runner(sink);
  std::atomic<bool> off{false};
  std::atomic<int> reads{0};
  register_commands(runner.dispatcher(), [&] {
    ++reads;
    return off.load();
  });
  for (bool value : {false, true, false}) {
    SCOPED_TRACE(value);
    off = value;
    EXPECT_EQ(runner.ok("get_managed_disable_all_hooks", Json::object()), value);
  }
  EXPECT_EQ(reads.load(), 3);  // read afresh on every call: an administrator may change the file
}

}  // namespace
}  // namespace tw::hooks
