#include <gtest/gtest.h>

#include "drivers/pi/usage_records.h"
#include "support/usage_sums.h"

namespace tw::usage {
namespace {

using pi::scan_pi_usage;

namespace fs = std::filesystem;

using test::Json;
using test::lines;
using test::Sums;

Json pi_message(const char* role, Json model, Json usage, Json ts = "2025-03-01T09:10:00.000Z") {
  Json message = {{"role", role}, {"content", Json::array()}};
  if (!model.is_null()) message["model"] = model;
  if (!usage.is_null()) message["usage"] = usage;
  Json entry = {{"type", "message"}, {"id", "e1"}, {"parentId", nullptr}, {"message", message}};
  if (!ts.is_null()) entry["timestamp"] = ts;
  return entry;
}
Json pi_usage(Json in, Json out, Json read = 0, Json write = 0) {
  return {{"input", in}, {"output", out}, {"cacheRead", read}, {"cacheWrite", write}, {"totalTokens", 0}};
}

TEST(PiUsageScan, MessagesModelsAndCounts) {
  struct Case {
    const char* name;
    std::vector<Json> entries;
    Sums want;
    size_t sessions;
  };
  const Case cases[] = {
      {"assistant and user messages",
       {pi_message("user", nullptr, nullptr), pi_message("assistant", "claude-sonnet-4-5", pi_usage(10, 5, 100, 7))},
       {10, 5, 100, 7, 15, 2, {"claude-sonnet-4-5"}, 1}, 1},
      {"an all-zero assistant message is no message yet widens the span",
       {pi_message("assistant", "m", pi_usage(0, 0))},
       {0, 0, 0, 0, 0, 0, {}, 0}, 1},
      {"no model or an empty one: the unknown model",
       {pi_message("assistant", nullptr, pi_usage(1, 1)), pi_message("assistant", "", pi_usage(1, 1))},
       {2, 2, 0, 0, 4, 2, {std::string(kUnknownModel)}, 1}, 1},
      {"fractional, negative and text counts are zero",
       {pi_message("assistant", "m", pi_usage(2.5, -1, "3", 4))},
       {0, 0, 0, 4, 0, 1, {"m"}, 1}, 1},
      {"entries without a timestamp or of other types count for nothing",
       {pi_message("assistant", "m", pi_usage(1, 1), nullptr), pi_message("assistant", "m", pi_usage(1, 1), 5),
        {{"type", "model_change"}, {"timestamp", "2025-03-01T09:00:00Z"}, {"modelId", "x"}},
        pi_message("toolResult", "m", pi_usage(1, 1))},
       {0, 0, 0, 0, 0, 0, {}, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::write_file(dir / "--home-dev-app--" / "2025-03-01T09-00-00-000Z_abc.jsonl",
                        lines({{{"type", "session"}, {"id", "abc"}, {"timestamp", "2025-03-01T09:00:00Z"}}}) +
                            lines(c.entries));
    FamilyUsage got = scan_pi_usage(dir.path(), test::utc());
    EXPECT_EQ(test::sums(got), c.want);
    EXPECT_EQ(got.sessions.size(), c.sessions);
  }
}

TEST(PiUsageScan, WhichFilesAreReadAndTheSessionRecord) {
  testkit::TempDir dir;
  std::string body = lines({pi_message("assistant", "m", pi_usage(1, 2), "2025-03-01T09:10:00Z"),
                            pi_message("assistant", "m", pi_usage(3, 4), "2025-03-01T09:50:00Z")});
  testkit::write_file(dir / "proj" / "s1.jsonl", body);
  testkit::write_file(dir / "proj" / "s2.JSONL", body);
  testkit::write_file(dir / "proj" / "s3.json", body);
  testkit::write_file(dir / "loose.jsonl", body);
  fs::create_directories(dir / "proj" / "folder.jsonl");
  FamilyUsage got = scan_pi_usage(dir.path(), test::utc());
  EXPECT_EQ(test::sums(got), (Sums{4, 6, 0, 0, 10, 2, {"m"}, 1}));
  ASSERT_EQ(got.days.size(), 1u);
  EXPECT_EQ(got.days[0].hour_tokens[9], 10u);
  ASSERT_EQ(got.sessions.size(), 1u);
  EXPECT_EQ(got.sessions[0].id, "s1.jsonl");
  EXPECT_EQ(got.sessions[0].project, "proj");
  EXPECT_EQ(got.sessions[0].last_ms - got.sessions[0].first_ms, 40 * 60 * 1000);
}

}  // namespace
}  // namespace tw::usage
