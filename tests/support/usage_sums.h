// Helpers of the usage scans' tests: session lines and sums over a family's days.
#pragma once

#include <date/tz.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/driver/usage_records.h"
#include "support/testkit.h"

namespace tw::usage::test {

using Json = nlohmann::json;

inline const date::time_zone* utc() { return date::locate_zone("UTC"); }

inline std::string lines(const std::vector<Json>& values) {
  std::string out;
  for (const auto& v : values) out += v.dump() + "\n";
  return out;
}

// Totals over all days of a family, for table expectations.
struct Sums {
  uint64_t input = 0, output = 0, cache_read = 0, cache_creation = 0, hours = 0;
  uint32_t messages = 0;
  std::vector<std::string> models;  // distinct, in first-met order over the days
  size_t days = 0;
  bool operator==(const Sums&) const = default;
};

inline Sums sums(const FamilyUsage& f) {
  Sums s;
  std::set<std::string> seen;
  for (const auto& d : f.days) {
    ++s.days;
    s.messages += d.message_count;
    for (auto h : d.hour_tokens) s.hours += h;
    for (const auto& m : d.models) {
      s.input += m.input;
      s.output += m.output;
      s.cache_read += m.cache_read;
      s.cache_creation += m.cache_creation;
      if (seen.insert(m.model).second) s.models.push_back(m.model);
    }
  }
  return s;
}

inline void PrintTo(const Sums& s, std::ostream* os) {
  *os << "{in " << s.input << " out " << s.output << " cr " << s.cache_read << " cc " << s.cache_creation << " hours "
      << s.hours << " msgs " << s.messages << " days " << s.days << " models [";
  for (const auto& m : s.models) *os << m << ",";
  *os << "]}";
}

}  // namespace tw::usage::test
