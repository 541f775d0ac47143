#include "features/bridge/bridge.h"

#include <gtest/gtest.h>

#include "dispatch/state.h"
#include "support/testkit.h"

namespace tw::bridge {
namespace {

using Json = nlohmann::json;

TEST(BridgeStatus, FollowsTheOnlineFlagAndStartsOffline) {
  testkit::TempDir data("tw-bridge");
  testkit::NullSink sink;
  testkit::CommandRunner runner(sink);
  auto st = testkit::open_state(data.path());
  runner.app().manage(st);
  register_commands(runner.dispatcher());
  EXPECT_EQ(runner.ok("bridge_status", Json::object()), "offline");
  st->bridge_online = true;
  EXPECT_EQ(runner.ok("bridge_status", Json::object()), "online");
  st->bridge_online = false;
  EXPECT_EQ(runner.ok("bridge_status", Json::object()), "offline");
}

}  // namespace
}  // namespace tw::bridge
