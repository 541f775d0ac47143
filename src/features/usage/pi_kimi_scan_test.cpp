#include <gtest/gtest.h>

#include "features/usage/test_util.h"

namespace tw::usage {
namespace {

using test::Json;
using test::lines;
using test::Sums;

// ---- Pi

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

// ---- Kimi Code

Json wire(Json time, const char* type, Json extra = Json::object()) {
  Json j = extra;
  j["type"] = type;
  if (!time.is_null()) j["time"] = time;
  return j;
}
Json record(Json time, Json model, Json usage) {
  Json extra = {{"usage", usage}};
  if (!model.is_null()) extra["model"] = model;
  return wire(time, "usage.record", extra);
}
Json kusage(Json in, Json out, Json read = 0, Json create = 0) {
  return {{"inputOther", in}, {"output", out}, {"inputCacheRead", read}, {"inputCacheCreation", create}};
}
Json prompt(Json time, const char* kind) { return wire(time, "turn.prompt", {{"origin", {{"kind", kind}}}}); }

constexpr int64_t kT = 1741390200000;  // 2025-03-07T23:30:00Z

TEST(KimiUsageScan, MainAgentAndSubAgents) {
  struct Case {
    const char* name;
    std::vector<Json> main;
    std::vector<Json> sub;
    Sums want;
    size_t sessions;
  };
  const Case cases[] = {
      {"one prompt and two records on one day: three messages",
       {prompt(kT, "user"), record(kT, "kimi-k2.6", kusage(10, 2)), record(kT + 1, "kimi-k2.6", kusage(5, 1, 50))},
       {},
       {15, 3, 50, 0, 18, 3, {"kimi-k2.6"}, 1}, 1},
      {"a sub-agent's record adds tokens, no message, no span",
       {},
       {record(kT, "kimi-k2.6", kusage(7, 3, 0, 9))},
       {7, 3, 0, 9, 10, 0, {"kimi-k2.6"}, 1}, 0},
      {"an all-zero record is still a message of the main agent",
       {record(kT, "kimi-k2.6", kusage(0, 0))},
       {},
       {0, 0, 0, 0, 0, 1, {}, 1}, 1},
      {"cache tokens are not hour tokens",
       {record(kT, "kimi-k2.6", kusage(100, 20, 5000))},
       {},
       {100, 20, 5000, 0, 120, 1, {"kimi-k2.6"}, 1}, 1},
      {"the environment marker and an empty model are the unknown model",
       {record(kT, "__kimi_env_model__", kusage(1, 0)), record(kT, "", kusage(1, 0)), record(kT, nullptr, kusage(1, 0))},
       {},
       {3, 0, 0, 0, 3, 3, {std::string(kUnknownModel)}, 1}, 1},
      {"a fractional, textual or out-of-range time counts nowhere",
       {record(1741390200000.5, "m", kusage(1, 1)), record("1741390200000", "m", kusage(1, 1)),
        record(Json(uint64_t{18446744073709551615ull}), "m", kusage(1, 1)), prompt(nullptr, "user")},
       {},
       {0, 0, 0, 0, 0, 0, {}, 0}, 0},
      {"prompts of other origins are not messages",
       {prompt(kT, "system"), prompt(kT, "user")},
       {prompt(kT, "user")},
       {0, 0, 0, 0, 0, 1, {}, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    fs::path session = dir / "proj-hash" / "sess-1" / "agents";
    if (!c.main.empty()) testkit::write_file(session / "main" / "wire.jsonl", lines(c.main));
    if (!c.sub.empty()) testkit::write_file(session / "agent-7" / "wire.jsonl", lines(c.sub));
    FamilyUsage got = scan_kimi_usage(dir.path(), test::utc());
    EXPECT_EQ(test::sums(got), c.want);
    EXPECT_EQ(got.sessions.size(), c.sessions);
  }
}

TEST(KimiUsageScan, LocalDayOfTheMillisecondTimeAndTheSessionRecord) {
  testkit::TempDir dir;
  testkit::write_file(dir / "proj" / "sess-1" / "agents" / "main" / "wire.jsonl",
                      lines({wire(kT - 5000, "turn.begin"), record(kT, "kimi-k2.6", kusage(4, 4))}));
  testkit::write_file(dir / "proj" / "no-agents" / "wire.jsonl", lines({record(kT, "m", kusage(9, 9))}));
  FamilyUsage got = scan_kimi_usage(dir.path(), date::locate_zone("Asia/Shanghai"));
  ASSERT_EQ(got.days.size(), 1u);
  EXPECT_EQ(got.days[0].date, "2025-03-08");
  EXPECT_EQ(got.days[0].hour_tokens[7], 8u);
  ASSERT_EQ(got.sessions.size(), 1u);
  EXPECT_EQ(got.sessions[0].id, "sess-1");
  EXPECT_EQ(got.sessions[0].project, "proj");
  EXPECT_EQ(got.sessions[0].first_ms, kT - 5000);
  EXPECT_EQ(got.sessions[0].last_ms, kT);
  EXPECT_TRUE(scan_kimi_usage(dir / "missing").days.empty());
}

}  // namespace
}  // namespace tw::usage
