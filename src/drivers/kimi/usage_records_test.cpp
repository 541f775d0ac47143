#include <gtest/gtest.h>

#include "drivers/kimi/usage_records.h"
#include "support/usage_sums.h"

namespace tw::usage {
namespace {

using kimi::scan_kimi_usage;

namespace fs = std::filesystem;

using test::Json;
using test::lines;
using test::Sums;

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
