#include "features/keepalive/keepalive.h"
#include "support/capture_stderr.h"

#include <gtest/gtest.h>

namespace tw::keepalive {
namespace {

// Counts live requests; can be told to fail the next acquisitions.
struct FakeBackend : PowerBackend {
  struct Held : Request {
    explicit Held(int* live) : live(live) { ++*live; }
    ~Held() override { --*live; }
    int* live;
  };
  int live = 0;
  int made = 0;
  int fail_next = 0;
  std::string last_reason;
  std::unique_ptr<Request> acquire(std::string_view reason) override {
    last_reason = reason;
    if (fail_next > 0) {
      --fail_next;
      return nullptr;
    }
    ++made;
    return std::make_unique<Held>(&live);
  }
};

TEST(KeepAlive, HoldsExactlyWhileEnabledAndSomethingRemoteIsActive) {
  auto backend = std::make_unique<FakeBackend>();
  FakeBackend* fake = backend.get();
  KeepAlive k(std::move(backend));

  struct Step {
    const char* name;
    std::function<void()> act;
    int live;
    int made;
  };
  const Step steps[] = {
      {"enabled, nothing active", [&] { k.set_enabled_state(true); }, 0, 0},
      {"a bot starts", [&] { k.set_activity(true, true); }, 1, 1},
      {"relay reported twice", [&] { k.set_activity(false, true); k.set_activity(false, true); }, 1, 1},
      {"bot stops, relay still counts", [&] { k.set_activity(true, false); }, 1, 1},
      {"setting off releases at once", [&] { k.set_enabled_state(false); }, 0, 1},
      {"on again with relay active", [&] { k.set_enabled_state(true); }, 1, 2},
      {"relay stops", [&] { k.set_activity(false, false); }, 0, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(fake->live, s.live);
    EXPECT_EQ(fake->made, s.made);
  }
  EXPECT_EQ(fake->last_reason, kReason);
}

TEST(KeepAlive, FailedRequestIsRetriedAtTheNextReport) {
  auto backend = std::make_unique<FakeBackend>();
  FakeBackend* fake = backend.get();
  KeepAlive k(std::move(backend));
  fake->fail_next = 1;
  ::tw::testing::capture_stderr();
  k.set_enabled_state(true);
  k.set_activity(false, true);
  EXPECT_FALSE(k.holding());
  k.set_activity(false, true);  // unchanged values still reconcile
  std::string log = ::tw::testing::captured_stderr();
  EXPECT_TRUE(k.holding());
  EXPECT_NE(log.find("[keepalive] PowerCreateRequest 失败"), std::string::npos) << log;
  EXPECT_NE(log.find("[keepalive] 已声明系统保活(息屏不睡眠)"), std::string::npos) << log;
}

TEST(KeepAlive, DisabledNeverRequests) {
  auto backend = std::make_unique<FakeBackend>();
  FakeBackend* fake = backend.get();
  KeepAlive k(std::move(backend));
  k.set_enabled_state(false);
  k.set_activity(true, true);
  k.set_activity(false, true);
  EXPECT_EQ(fake->made, 0);
}

}  // namespace
}  // namespace tw::keepalive
