#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/scheduler/scheduler.h"
#include "features/scheduler/test_util.h"

namespace tw::scheduler::testing {
namespace {

using namespace store::spec;
using store::ScheduleSpec;
using Json = nlohmann::json;

constexpr int64_t T = 1'714'557'600'000;  // 2024-05-01 10:00 UTC
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(FireTimes, EachKindSeenFromNow) {
  struct Case {
    const char* name;
    ScheduleSpec spec;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"after 90 s", AfterDuration{90}, T + 90'000},
      {"a negative delay is due at once", AfterDuration{-30}, T},
      {"at a later instant", AtDatetime{T + 1}, T + 1},
      {"at now itself: passed", AtDatetime{T}, std::nullopt},
      {"at an earlier instant", AtDatetime{T - 5}, std::nullopt},
      {"every hour", EveryInterval{3600}, T + 3'600'000},
      {"an interval of 0 counts as one second", EveryInterval{0}, T + 1000},
      {"a negative interval too", EveryInterval{-9}, T + 1000},
      {"cron", Cron{"0 12 * * *"}, T + 2 * 3'600'000},
      {"cron that never matches", Cron{"0 0 30 2 *"}, std::nullopt},
      {"cron refused", Cron{"0 12 * *"}, std::nullopt},
      {"milliseconds out of range", AfterDuration{kMax / 100}, std::nullopt},
      {"fire time out of range", EveryInterval{kMax / 1000}, std::nullopt},
  };
  const auto* utc = zone("UTC");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_next_fire(c.spec, T, utc), c.want);
  }
  EXPECT_EQ(duration_problem(AfterDuration{kMax / 100}, T), "时长超出范围");
  EXPECT_EQ(duration_problem(EveryInterval{kMax / 1000}, T), "时长超出范围");
  EXPECT_EQ(duration_problem(EveryInterval{kMax / 1000 - T / 1000 - 1}, T), std::nullopt);
  EXPECT_EQ(duration_problem(AtDatetime{kMax}, T), std::nullopt);
}

TEST(FireTimes, Previews) {
  const auto* z = zone("Europe/Berlin");
  const int64_t now = at(z, 2024, 5, 6, 10, 7, 30);
  struct Case {
    const char* name;
    ScheduleSpec spec;
    std::string want;
  };
  auto n = [](int64_t v) { return std::to_string(v); };
  const std::vector<Case> cases = {
      {"every 15 minutes", Cron{"*/15 * * * *"},
       R"({"nextFireAt":)" + n(at(z, 2024, 5, 6, 10, 15)) + R"(,"upcoming":[)" + n(at(z, 2024, 5, 6, 10, 15)) + "," +
           n(at(z, 2024, 5, 6, 10, 30)) + "," + n(at(z, 2024, 5, 6, 10, 45)) + R"(],"error":null})"},
      {"a cron that never matches", Cron{"0 0 30 2 *"}, R"({"nextFireAt":null,"upcoming":[],"error":null})"},
      {"a refused cron", Cron{"0 0 0 30 2 *"},
       R"({"nextFireAt":null,"upcoming":[],"error":"Invalid pattern: Pattern must consist of five fields, seconds are not allowed by configuration."})"},
      {"the last match of a year's worth", Cron{"0 0 29 2 *"},
       R"({"nextFireAt":)" + n(at(z, 2028, 2, 29, 0, 0)) + R"(,"upcoming":[)" + n(at(z, 2028, 2, 29, 0, 0)) + "," +
           n(at(z, 2032, 2, 29, 0, 0)) + "," + n(at(z, 2036, 2, 29, 0, 0)) + R"(],"error":null})"},
      {"an interval lists one time", EveryInterval{60},
       R"({"nextFireAt":)" + n(now + 60'000) + R"(,"upcoming":[)" + n(now + 60'000) + R"(],"error":null})"},
      {"a passed time", AtDatetime{now}, R"({"nextFireAt":null,"upcoming":[],"error":"时间已过去"})"},
      {"a duration out of range", AfterDuration{kMax}, R"({"nextFireAt":null,"upcoming":[],"error":"时长超出范围"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview_to_json(build_schedule_preview(c.spec, now, z)).dump(), c.want);
  }
}

TEST(FireTimes, SpecDocuments) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the schedule written back, or the reader's message
  };
  const std::vector<Case> cases = {
      {"hourly", R"({"kind":"every_interval","seconds":3600})", R"({"kind":"every_interval","seconds":3600})"},
      {"kind last, extra keys", R"({"label":"x","expr":"0 9 * * *","kind":"cron"})", R"({"kind":"cron","expr":"0 9 * * *"})"},
      {"at", R"({"kind":"at_datetime","epochMs":-5})", R"({"kind":"at_datetime","epochMs":-5})"},
      {"after", R"({"kind":"after_duration","seconds":-5,"epochMs":"ignored"})", R"({"kind":"after_duration","seconds":-5})"},
      {"no kind", R"({"seconds":5})", "missing field `kind`"},
      {"another kind", R"({"kind":"weekly","seconds":5})",
       "unknown variant `weekly`, expected one of `after_duration`, `at_datetime`, `every_interval`, `cron`"},
      {"kind twice", R"({"kind":"cron","kind":"cron","expr":"x"})", "duplicate field `kind`"},
      {"field missing", R"({"kind":"at_datetime","seconds":5})", "missing field `epochMs`"},
      {"field twice", R"({"kind":"every_interval","seconds":5,"seconds":6})", "duplicate field `seconds`"},
      {"fraction", R"({"kind":"every_interval","seconds":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"beyond 64 bits", R"({"kind":"after_duration","seconds":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"expr as a number", R"({"kind":"cron","expr":5})", "invalid type: integer `5`, expected a string"},
      {"not an object", R"(["cron","x"])", "invalid type: sequence, expected internally tagged enum ScheduleSpec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored column's text: messages placed in the text.
    std::string got;
    try {
      got = store::schedule_spec_to_json(store::read_schedule_spec_text(c.text));
    } catch (const json::Error& e) {
      got = e.message();
      EXPECT_NE(std::string(e.what()).find(" at line 1 column "), std::string::npos) << e.what();
    }
    EXPECT_EQ(got, c.want);
    // A command argument, already parsed: a repeated key cannot reach it.
    if (c.want.rfind("duplicate", 0) == 0) continue;
    try {
      got = store::schedule_spec_to_json(store::read_schedule_spec(Json::parse(c.text)));
    } catch (const json::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tw::scheduler::testing
