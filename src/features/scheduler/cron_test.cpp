#include "features/scheduler/cron.h"

#include <gtest/gtest.h>

#include "features/scheduler/scheduler.h"
#include "features/scheduler/test_util.h"

namespace tw::scheduler::testing {
namespace {

TEST(Cron, RefusedExpressionsCarryTheParsersTexts) {
  const std::string six = "Invalid pattern: Pattern must consist of five fields, seconds are not allowed by configuration.";
  const std::string count =
      "Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, month, day of week, and optional "
      "second).";
  struct Case {
    const char* expr;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "CronPattern cannot be an empty string."},
      {"  \t ", "CronPattern cannot be an empty string."},
      {"* * * *", count},
      {"0 * * * * *", six},
      {"* * * * * * *", count},
      {"* * * * $", "Pattern contains illegal characters: * * * * $"},
      {"0 9 * * 1-5;", "Pattern contains illegal characters: 0 9 * * 1-5;"},
      {"*/0 * * * *", "Component error: Step cannot be zero."},
      {"1-5/0 * * * *", "Component error: Step cannot be zero."},
      {"60 * * * *", "Component error: Number out of bounds."},
      {"* 24 * * *", "Component error: Number out of bounds."},
      {"* * 0 * *", "Component error: Number out of bounds."},
      {"* * 32 * *", "Component error: Number out of bounds."},
      {"* * * 13 *", "Component error: Number out of bounds."},
      {"* * * * 8", "Component error: Number out of bounds."},
      {"99999999999 * * * *", "Component error: Number out of bounds."},
      {"x * * * *", "Component error: Invalid number."},
      {"* * * foo *", "Component error: Invalid number."},
      {"* * * * mon#", "Component error: Invalid nth specifier."},
      {"* * * * 5#6", "Component error: Invalid nth specifier."},
      {"* * * * 5#0", "Component error: Invalid nth specifier."},
      {"5-1 * * * *", "Component error: Invalid range syntax."},
      {"1- * * * *", "Component error: Invalid range syntax."},
      {"*/ * * * *", "Component error: Invalid step syntax."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(validate_cron(c.expr), c.error);
    EXPECT_EQ(next_fire_at(c.expr, 0), std::nullopt);
  }
  for (const char* ok : {"0 9 * * 1-5", "*/15 * * * *", "0 0 1,15 jan-mar MON", "0 0 15W * *", "0 0 L * *",
                         "0 0 * * 5#2", "0 0 * * fri#L", "0 0 * * 7", " 0 9 * * * "}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(validate_cron(ok), std::nullopt);
  }
}

// Each row: an expression seen from one local time gives the next local time.
struct Next {
  const char* name;
  const char* expr;
  int64_t from;
  std::optional<int64_t> want;
};

void check(const date::time_zone* z, const std::vector<Next>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = next_fire_at(c.expr, c.from, z);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << wall_text(z, *got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *c.want) << wall_text(z, *got) << " instead of " << wall_text(z, *c.want);
  }
}

TEST(Cron, NextMatchOnTheWallClock) {
  const auto* z = zone("Europe/Berlin");
  // 2024-05-06 is a Monday.
  check(z, {
               {"at the match itself: the next weekday", "0 9 * * 1-5", at(z, 2024, 5, 6, 9, 0), at(z, 2024, 5, 7, 9, 0)},
               {"half a minute before", "0 9 * * 1-5", at(z, 2024, 5, 6, 8, 59, 30), at(z, 2024, 5, 6, 9, 0)},
               {"friday to monday", "0 9 * * 1-5", at(z, 2024, 5, 10, 9, 0), at(z, 2024, 5, 13, 9, 0)},
               {"a millisecond after the minute", "*/15 * * * *", at(z, 2024, 5, 6, 10, 15, 0, 1), at(z, 2024, 5, 6, 10, 30)},
               {"every 15 minutes", "*/15 * * * *", at(z, 2024, 5, 6, 10, 7, 30), at(z, 2024, 5, 6, 10, 15)},
               {"range with a step", "10-40/15 * * * *", at(z, 2024, 5, 6, 10, 26), at(z, 2024, 5, 6, 10, 40)},
               {"start with a step", "50/5 * * * *", at(z, 2024, 5, 6, 10, 56), at(z, 2024, 5, 6, 11, 50)},
               {"names: june, the 1st or a sunday", "0 0 1 jun SUN", at(z, 2024, 5, 6, 0, 0), at(z, 2024, 6, 1, 0, 0)},
               {"names in any case", "0 0 * MAY-jun sun", at(z, 2024, 5, 6, 0, 0), at(z, 2024, 5, 12, 0, 0)},
               {"7 is sunday", "0 0 * * 7", at(z, 2024, 5, 6, 0, 0), at(z, 2024, 5, 12, 0, 0)},
               {"a range to sunday runs to the week's end", "0 0 * * fri-sun", at(z, 2024, 5, 6, 0, 0), at(z, 2024, 5, 10, 0, 0)},
               {"and from sunday on", "0 0 * * sun-tue", at(z, 2024, 5, 8, 0, 0), at(z, 2024, 5, 12, 0, 0)},
               {"either day field (13th or friday)", "0 0 13 * 5", at(z, 2024, 5, 1, 0, 0), at(z, 2024, 5, 3, 0, 0)},
               {"either day field, the 13th first", "0 0 13 * 5", at(z, 2024, 5, 10, 12, 0), at(z, 2024, 5, 13, 0, 0)},
               {"a bare * leaves the other field alone", "0 0 * * 5", at(z, 2024, 5, 4, 0, 0), at(z, 2024, 5, 10, 0, 0)},
               {"a stepped day field counts as restricted", "0 0 */10 * 1", at(z, 2024, 5, 1, 12, 0), at(z, 2024, 5, 6, 0, 0)},
               {"second friday", "0 0 * * 5#2", at(z, 2024, 5, 1, 0, 0), at(z, 2024, 5, 10, 0, 0)},
               {"last friday", "0 0 * * 5#L", at(z, 2024, 5, 1, 0, 0), at(z, 2024, 5, 31, 0, 0)},
               {"last day", "0 0 L * *", at(z, 2024, 2, 1, 0, 0), at(z, 2024, 2, 29, 0, 0)},
               {"last day of february, next year", "0 0 L 2 *", at(z, 2024, 5, 1, 0, 0), at(z, 2025, 2, 28, 0, 0)},
               {"15th a saturday: friday", "0 0 15W * *", at(z, 2024, 6, 1, 0, 0), at(z, 2024, 6, 14, 0, 0)},
               {"1st a saturday: monday the 3rd", "0 0 1W * *", at(z, 2024, 6, 1, 0, 0), at(z, 2024, 6, 3, 0, 0)},
               {"30th a sunday and the last: friday", "0 0 30W * *", at(z, 2024, 6, 2, 0, 0), at(z, 2024, 6, 28, 0, 0)},
               {"29 february", "0 12 29 2 *", at(z, 2024, 3, 1, 0, 0), at(z, 2028, 2, 29, 12, 0)},
               {"30 february never", "0 0 30 2 *", at(z, 2024, 5, 1, 0, 0), std::nullopt},
               {"31 april never", "0 0 31 4 *", at(z, 2024, 5, 1, 0, 0), std::nullopt},
               {"past the year 9999", "0 0 1 1 *", at(z, 9999, 6, 1, 0, 0), std::nullopt},
           });
  // Outside the calendar's range there is no start.
  EXPECT_EQ(next_fire_at("* * * * *", std::numeric_limits<int64_t>::max(), z), std::nullopt);
  EXPECT_EQ(next_fire_at("* * * * *", std::numeric_limits<int64_t>::min(), z), std::nullopt);
  // Before 1970 the milliseconds split downwards.
  const auto* utc = zone("UTC");
  EXPECT_EQ(next_fire_at("* * * * *", -1, utc), 0);
  EXPECT_EQ(next_fire_at("* * * * *", -60'001, utc), -60'000);
}

TEST(Cron, ClockChanges) {
  const auto* ny = zone("America/New_York");
  const auto* berlin = zone("Europe/Berlin");
  const int64_t hour = 3'600'000;
  // New York: 2024-03-10 02:00 → 03:00; 2024-11-03 02:00 → 01:00.
  check(ny, {
                {"a match in the gap fires when the gap ends", "30 2 * * *", at(ny, 2024, 3, 10, 0, 0), at(ny, 2024, 3, 10, 3, 0)},
                {"and the day after at its time", "30 2 * * *", at(ny, 2024, 3, 10, 3, 0), at(ny, 2024, 3, 11, 2, 30)},
                {"a doubled time: the earlier", "30 1 * * *", at(ny, 2024, 11, 3, 0, 0), at(ny, 2024, 11, 3, 1, 30)},
                {"not again in the repeated hour", "30 1 * * *", at(ny, 2024, 11, 3, 1, 30), at(ny, 2024, 11, 4, 1, 30)},
                {"seen from inside the repeated hour", "30 1 * * *", at(ny, 2024, 11, 3, 1, 10) + hour,
                 at(ny, 2024, 11, 4, 1, 30)},
                {"hourly across the repeated hour", "0 * * * *", at(ny, 2024, 11, 3, 1, 0), at(ny, 2024, 11, 3, 2, 0)},
            });
  // Berlin: 2024-03-31 02:00 → 03:00; 2024-10-27 03:00 → 02:00.
  check(berlin, {
                    {"gap", "30 2 * * *", at(berlin, 2024, 3, 31, 1, 0), at(berlin, 2024, 3, 31, 3, 0)},
                    {"every quarter across the gap", "*/15 * * * *", at(berlin, 2024, 3, 31, 1, 50),
                     at(berlin, 2024, 3, 31, 3, 0)},
                    {"9:00 keeps the wall time after the change", "0 9 * * *", at(berlin, 2024, 3, 30, 9, 0),
                     at(berlin, 2024, 3, 31, 9, 0)},
                    {"overlap", "30 2 * * *", at(berlin, 2024, 10, 27, 0, 0), at(berlin, 2024, 10, 27, 2, 30)},
                });
  EXPECT_EQ(at(berlin, 2024, 3, 31, 9, 0) - at(berlin, 2024, 3, 30, 9, 0), 23 * hour);
}

}  // namespace
}  // namespace tw::scheduler::testing
