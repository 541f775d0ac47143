#include <date/tz.h>
#include <gtest/gtest.h>

#include "drivers/driver/usage_records.h"

namespace tw::usage {
namespace {

// Milliseconds of a UTC wall time, for expectations.
int64_t utc_ms(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  using namespace date;
  auto tp = sys_days{year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
  return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count() + ms;
}

TEST(UsageDayKey, LocalDayAndHourAcrossZonesAndDaylightSaving) {
  struct Case {
    const char* name;
    const char* zone;
    const char* timestamp;
    const char* date;
    int hour;
    int64_t ms;
  };
  const Case cases[] = {
      {"offset west, zone east: next local day", "Asia/Shanghai", "2025-03-01T23:30:00-08:00", "2025-03-02", 15,
       utc_ms(2025, 3, 2, 7, 30, 0)},
      {"UTC instant, zone west: previous local day", "America/Los_Angeles", "2025-03-02T03:00:00Z", "2025-03-01", 19,
       utc_ms(2025, 3, 2, 3, 0, 0)},
      {"half-hour zone", "Asia/Kolkata", "2025-01-01T18:45:00Z", "2025-01-02", 0, utc_ms(2025, 1, 1, 18, 45, 0)},
      {"last second before spring forward", "America/New_York", "2025-03-09T06:59:59Z", "2025-03-09", 1,
       utc_ms(2025, 3, 9, 6, 59, 59)},
      {"first second after spring forward skips hour 2", "America/New_York", "2025-03-09T07:00:00Z", "2025-03-09", 3,
       utc_ms(2025, 3, 9, 7, 0, 0)},
      {"first 01:30 of the fall-back night (daylight time)", "America/New_York", "2025-11-02T05:30:00Z", "2025-11-02",
       1, utc_ms(2025, 11, 2, 5, 30, 0)},
      {"second 01:30 of the fall-back night (standard time)", "America/New_York", "2025-11-02T06:30:00Z",
       "2025-11-02", 1, utc_ms(2025, 11, 2, 6, 30, 0)},
      {"southern summer time", "Australia/Sydney", "2025-01-15T13:00:00Z", "2025-01-16", 0,
       utc_ms(2025, 1, 15, 13, 0, 0)},
      {"sub-millisecond fraction dropped", "UTC", "2025-01-01T00:00:00.99999Z", "2025-01-01", 0,
       utc_ms(2025, 1, 1, 0, 0, 0, 999)},
      {"one-digit fraction", "UTC", "2025-01-01T00:00:00.5+00:00", "2025-01-01", 0, utc_ms(2025, 1, 1, 0, 0, 0, 500)},
      {"before the epoch, fraction floors", "UTC", "1969-12-31T23:59:59.5Z", "1969-12-31", 23, -500},
      {"lower-case t and z", "UTC", "2025-06-01t12:00:00z", "2025-06-01", 12, utc_ms(2025, 6, 1, 12, 0, 0)},
      {"space separator", "UTC", "2025-06-01 12:00:00+02:00", "2025-06-01", 10, utc_ms(2025, 6, 1, 10, 0, 0)},
      {"leap day", "UTC", "2024-02-29T08:00:00Z", "2024-02-29", 8, utc_ms(2024, 2, 29, 8, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = usage_day_key(c.timestamp, date::locate_zone(c.zone));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->date, c.date);
    EXPECT_EQ(key->hour, c.hour);
    EXPECT_EQ(key->ms, c.ms);
  }
}

TEST(UsageDayKey, RefusesWhatIsNotAnInstant) {
  const char* bad[] = {
      "2025-03-01",                   // bare date
      "2025-03-01T10:00:00",          // no zone
      "2025-03-01T10:00:00.123",      // no zone after a fraction
      "2025-02-30T00:00:00Z",         // no such day
      "2025-02-29T00:00:00Z",         // not a leap year
      "2025-13-01T00:00:00Z",         // month out of range
      "2025-01-01T24:00:00Z",         // hour out of range
      "2025-01-01T10:60:00Z",         // minute out of range
      "2025-01-01T10:00:00+24:00",    // offset out of range
      "2025-01-01T10:00:00+0800",     // offset without colon
      "2025-01-01T10:00:00.Z",        // empty fraction
      "2025-01-01T10:00:00Zjunk",     // trailing text
      " 2025-01-01T10:00:00Z",        // leading blank
      "2025-1-01T10:00:00Z",          // short month
      "1735725600000",                // milliseconds as text
      "",
  };
  for (const char* ts : bad) {
    SCOPED_TRACE(ts);
    EXPECT_FALSE(usage_day_key(ts, date::locate_zone("UTC")));
  }
}

TEST(UsageDayKey, MillisecondsOutsideTheCalendarHaveNoDay) {
  const auto* utc = date::locate_zone("UTC");
  EXPECT_FALSE(local_day_hour(INT64_MAX, utc));
  EXPECT_FALSE(local_day_hour(INT64_MIN, utc));
  auto key = local_day_hour(utc_ms(2025, 3, 7, 23, 30, 0), date::locate_zone("Asia/Shanghai"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->date, "2025-03-08");
  EXPECT_EQ(key->hour, 7);
  auto negative = local_day_hour(-1, utc);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->date, "1969-12-31");
  EXPECT_EQ(negative->hour, 23);
}

}  // namespace
}  // namespace tw::usage
