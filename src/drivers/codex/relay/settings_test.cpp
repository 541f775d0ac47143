#include <gtest/gtest.h>

#include "drivers/codex/relay_settings.h"
#include "store/settings.h"
#include "support/testkit.h"

namespace tw::codex {
namespace {

TEST(RelayOptionsSettings, WholeSecondsOverrideTheLimits) {
  testkit::TempDir dir{"tw-relay-options"};
  auto st = testkit::open_state(dir.path());
  struct Case {
    std::optional<std::string> connect, silence;
    long long want_connect, want_silence;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 30, 300},
      {"5", "60", 5, 60},
      {"0", "-3", 30, 300},
      {"12s", " 7", 30, 300},
      {"86401", "86400", 30, 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect.value_or("-") + "/" + c.silence.value_or("-"));
    auto conn = st->db->lock();
    if (c.connect) store::set_setting(*conn, kRelayConnectTimeoutSetting, *c.connect);
    if (c.silence) store::set_setting(*conn, kRelaySilenceTimeoutSetting, *c.silence);
    RelayOptions o = relay_options_from_settings(*conn);
    EXPECT_EQ(o.connect_timeout.count(), c.want_connect);
    EXPECT_EQ(o.silence_timeout.count(), c.want_silence);
  }
}

}  // namespace
}  // namespace tw::codex
