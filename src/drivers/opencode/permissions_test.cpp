// The record of OpenCode's permission requests: each request is taken once, by whoever
// ends it, and a task's requests go without touching another's.
#include "drivers/opencode/permissions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tw::opencode {
namespace {

using nlohmann::json;

json request(const std::string& id) { return json{{"kind", "permission_request"}, {"request_id", id}}; }

TEST(OpencodePermissions, TakenOnceNewestLastAndForgottenPerTask) {
  OpencodePermissions p;
  p.record(1, "a", "ses-1", request("a"));
  p.record(1, "b", "ses-2", request("b"));
  p.record(2, "a", "ses-3", request("a"));
  EXPECT_EQ(p.asking_session(1, "b"), "ses-2");
  EXPECT_EQ(p.asking_session(2, "a"), "ses-3");
  EXPECT_EQ(p.asking_session(1, "c"), std::nullopt);
  EXPECT_EQ(p.last(1), request("b"));

  // The newest answered first: the older one is the task's prompt again.
  EXPECT_TRUE(p.take(1, "b"));
  EXPECT_FALSE(p.take(1, "b"));
  EXPECT_EQ(p.asking_session(1, "b"), std::nullopt);
  EXPECT_EQ(p.pending(1), std::vector<json>{request("a")});
  EXPECT_EQ(p.last(1), request("a"));
  // The same request id of another task is its own.
  EXPECT_EQ(p.pending(2), std::vector<json>{request("a")});

  p.forget(1);
  EXPECT_EQ(p.last(1), std::nullopt);
  EXPECT_TRUE(p.pending(1).empty());
  EXPECT_FALSE(p.take(1, "a"));
  EXPECT_EQ(p.asking_session(2, "a"), "ses-3");
  EXPECT_FALSE(p.take(3, "a"));
}

}  // namespace
}  // namespace tw::opencode
