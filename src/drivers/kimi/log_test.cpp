#include <gtest/gtest.h>

#include <ctime>

#include "drivers/kimi/bg.h"

namespace tw::kimi {
namespace {

TEST(KimiLog, LastErrorSince) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto at = [](int h, int m, int s) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  const std::string log =
      "2026-01-02 10:00:00.100 | ERROR | old\n"
      "2026-01-02 10:00:05.000 INFO x\n"
      "2026-01-02 10:00:09.500 ERROR llm request failed\n"
      "  trace\n"
      "  Error: 401 Unauthorized  \n";
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::chrono::system_clock::time_point> since;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"detail line within three", log, at(10, 0, 10), "401 Unauthorized"},
      {"no since", log, std::nullopt, "401 Unauthorized"},
      {"within five seconds before", log, at(10, 0, 14), "401 Unauthorized"},
      {"older than start minus five", log, at(10, 0, 15), std::nullopt},
      {"no detail: rest of the error line", "2026-01-02T10:00:09 ERROR boom \nx\ny\nz\nError: late\n", at(10, 0, 0),
       "boom"},
      {"unreadable time", "yesterday ERROR boom\n", at(10, 0, 0), std::nullopt},
      {"no error line", "2026-01-02 10:00:09 INFO ok\n", at(10, 0, 0), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kimi_log_last_error(c.log, c.since), c.want);
  }
}

}  // namespace
}  // namespace tw::kimi
