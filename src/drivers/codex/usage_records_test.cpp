#include <gtest/gtest.h>

#include "drivers/codex/usage_records.h"
#include "support/usage_sums.h"

namespace tw::usage {
namespace {

using codex::scan_codex_usage;
using codex::codex_pinned_models;
using codex::PinnedTask;
using codex::ThreadModels;

using test::Json;
using test::lines;
using test::Sums;

constexpr char kThread[] = "019a1b2c-3d4e-7f00-8000-0123456789ab";
const std::string kFile = std::string("2025/03/01/rollout-2025-03-01T10-00-00-") + kThread + ".jsonl";

Json rec(const char* type, Json payload, const char* ts = "2025-03-01T10:00:00.000Z") {
  return {{"timestamp", ts}, {"type", type}, {"payload", std::move(payload)}};
}
Json totals(Json in, Json cached, Json out, const char* ts = "2025-03-01T10:00:00.000Z") {
  return rec("event_msg",
             {{"type", "token_count"},
              {"info", {{"total_token_usage", {{"input_tokens", in}, {"cached_input_tokens", cached}, {"output_tokens", out}}},
                        {"last_token_usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}},
             ts);
}
Json turn(const char* model) { return rec("turn_context", {{"model", model}, {"cwd", "/w"}}); }

TEST(CodexPinnedModels, LaterTaskWinsAndIncompleteTasksAreSkipped) {
  std::vector<PinnedTask> tasks = {
      {"t1", "model-a"}, {"t2", ""}, {std::nullopt, "model-x"}, {"t1", "model-b"}, {"t3", "model-c"}};
  ThreadModels want = {{"t1", "model-b"}, {"t3", "model-c"}};
  EXPECT_EQ(codex_pinned_models(tasks), want);
}

TEST(CodexUsageScan, CumulativeTotalsBecomeIncrements) {
  struct Case {
    const char* name;
    std::vector<Json> records;
    ThreadModels pinned;
    Sums want;
  };
  const Case cases[] = {
      {"two totals book their increments",
       {turn("gpt-5.4"), totals(100, 40, 10), totals(150, 60, 25)},
       {},
       {90, 25, 60, 0, 115, 0, {"gpt-5.4"}, 1}},
      {"a repeated total books nothing",
       {turn("gpt-5.4"), totals(100, 40, 10), totals(100, 40, 10), totals(100, 40, 10)},
       {},
       {60, 10, 40, 0, 70, 0, {"gpt-5.4"}, 1}},
      {"a drop books nothing for that component and is the new base",
       {turn("gpt-5.4"), totals(150, 0, 10), totals(50, 0, 12), totals(80, 0, 12)},
       {},
       {180, 12, 0, 0, 192, 0, {"gpt-5.4"}, 1}},
      {"a total without a usable timestamp is never booked",
       {turn("gpt-5.4"), totals(100, 0, 10, "2025-03-01T10:00:00"), totals(130, 0, 15)},
       {},
       {30, 5, 0, 0, 35, 0, {"gpt-5.4"}, 1}},
      {"cached share above the input share stops at zero",
       {turn("gpt-5.4"), totals(10, 50, 0)},
       {},
       {0, 0, 50, 0, 0, 0, {"gpt-5.4"}, 1}},
      {"the model follows turn_context",
       {turn("gpt-5.4"), totals(10, 0, 1), turn("gpt-5.5"), totals(30, 0, 2)},
       {},
       {30, 2, 0, 0, 32, 0, {"gpt-5.4", "gpt-5.5"}, 1}},
      {"a pinned thread books everything under the pinned model",
       {turn("gpt-5.4"), totals(10, 0, 1), turn("gpt-5.5"), totals(30, 0, 2)},
       {{kThread, "deepseek-v4-pro"}},
       {30, 2, 0, 0, 32, 0, {"deepseek-v4-pro"}, 1}},
      {"no model information: the unknown model",
       {totals(10, 0, 1)},
       {},
       {10, 1, 0, 0, 11, 0, {std::string(kUnknownModel)}, 1}},
      {"negative, fractional and text totals count as zero",
       {turn("m"), totals(-5, 2.5, "9"), totals(10, 0, 1)},
       {},
       {10, 1, 0, 0, 11, 0, {"m"}, 1}},
      {"messages are agent and user message events",
       {rec("event_msg", {{"type", "user_message"}, {"message", "hi"}}),
        rec("event_msg", {{"type", "agent_message"}, {"message", "ok"}}),
        rec("event_msg", {{"type", "agent_reasoning"}, {"text", "hm"}}),
        rec("response_item", {{"type", "message"}, {"role", "assistant"}})},
       {},
       {0, 0, 0, 0, 0, 2, {}, 1}},
      {"token_count without info books nothing",
       {turn("m"), rec("event_msg", {{"type", "token_count"}, {"info", nullptr}})},
       {},
       {0, 0, 0, 0, 0, 0, {}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::write_file(dir / "sessions" / kFile, lines(c.records));
    FamilyUsage got = scan_codex_usage({dir / "sessions"}, c.pinned, test::utc());
    EXPECT_EQ(test::sums(got), c.want);
  }
}

TEST(CodexUsageScan, EachFileStartsFromZeroAndBothRootsAreRead) {
  testkit::TempDir dir;
  std::string body = lines({rec("session_meta", {{"id", kThread}, {"cwd", "/home/dev/app"}}, "2025-03-01T09:00:00Z"),
                            turn("gpt-5.4"), totals(100, 0, 10, "2025-03-01T10:00:00Z")});
  testkit::write_file(dir / "home" / kFile, body);
  testkit::write_file(dir / "relay" / kFile, body);
  testkit::write_file(dir / "home" / "2025/03/01/notes.jsonl", body);  // not a rollout
  FamilyUsage got = scan_codex_usage({dir / "home", dir / "relay", dir / "missing"}, {}, test::utc());
  EXPECT_EQ(test::sums(got), (Sums{200, 20, 0, 0, 220, 0, {"gpt-5.4"}, 1}));
  ASSERT_EQ(got.sessions.size(), 2u);
  EXPECT_EQ(got.sessions[0].id, std::string("rollout-2025-03-01T10-00-00-") + kThread);
  EXPECT_EQ(got.sessions[0].project, "/home/dev/app");
  EXPECT_EQ(got.sessions[0].first_ms, 1740819600000);
  EXPECT_EQ(got.sessions[0].last_ms, 1740823200000);
}

TEST(CodexUsageScan, NamesWithoutAThreadIdAndUndatedFiles) {
  testkit::TempDir dir;
  // A short name holds no thread id: the pinned map cannot apply, turn_context does.
  testkit::write_file(dir / "s" / "rollout-short.jsonl", lines({turn("gpt-5.4"), totals(10, 0, 1)}));
  // No usable timestamp anywhere: no span, and its totals are never booked.
  testkit::write_file(dir / "s" / "rollout-undated.jsonl",
                      lines({rec("turn_context", {{"model", "gpt-5.4"}}, "yesterday"), totals(10, 0, 1, "yesterday")}));
  FamilyUsage got = scan_codex_usage({dir / "s"}, {{"rollout-short", "pinned"}}, test::utc());
  EXPECT_EQ(test::sums(got), (Sums{10, 1, 0, 0, 11, 0, {"gpt-5.4"}, 1}));
  ASSERT_EQ(got.sessions.size(), 1u);
  EXPECT_EQ(got.sessions[0].id, "rollout-short");
  EXPECT_EQ(got.sessions[0].first_ms, got.sessions[0].last_ms);
}

TEST(CodexUsageScan, RecordsAcrossLocalMidnightGoToTwoDays) {
  testkit::TempDir dir;
  testkit::write_file(dir / "s" / kFile, lines({turn("m"), totals(10, 0, 1, "2025-03-01T15:30:00Z"),
                                                 totals(30, 0, 2, "2025-03-01T16:30:00Z")}));
  FamilyUsage got = scan_codex_usage({dir / "s"}, {}, date::locate_zone("Asia/Shanghai"));
  ASSERT_EQ(got.days.size(), 2u);
  EXPECT_EQ(got.days[0].date, "2025-03-01");
  EXPECT_EQ(got.days[0].hour_tokens[23], 11u);
  EXPECT_EQ(got.days[1].date, "2025-03-02");
  EXPECT_EQ(got.days[1].hour_tokens[0], 21u);
}

}  // namespace
}  // namespace tw::usage
