// Random five-field cron expressions for the differential test and the benchmark: every
// form both parsers share (numbers, names, ranges, lists and steps in each field).
#pragma once

#include <random>
#include <string>
#include <vector>

namespace tw::testkit {

inline std::string cron_field(std::mt19937& rng, int lo, int hi, const char* const* names = nullptr) {
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  auto value = [&](int v) { return names && pick(0, 3) == 0 ? std::string(names[v - lo]) : std::to_string(v); };
  auto range = [&] {
    int a = pick(lo, hi), b = pick(lo, hi);
    if (a > b) std::swap(a, b);
    return value(a) + "-" + value(b);
  };
  switch (pick(0, 9)) {
    case 0: case 1: case 2: return "*";
    case 3: return "*/" + std::to_string(pick(1, std::max(1, (hi - lo) / 2)));
    case 4: case 5: return value(pick(lo, hi));
    case 6: return range();
    case 7: return range() + "/" + std::to_string(pick(1, 5));
    case 8: {
      std::string s = value(pick(lo, hi));
      for (int n = pick(1, 2); n > 0; --n) s += "," + (pick(0, 1) ? range() : value(pick(lo, hi)));
      return s;
    }
    default: return std::to_string(pick(lo, hi)) + "/" + std::to_string(pick(1, 10));
  }
}

inline std::vector<std::string> random_cron_expressions(size_t n, unsigned seed) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(cron_field(rng, 0, 59) + " " + cron_field(rng, 0, 23) + " " + cron_field(rng, 1, 31) + " " +
                  cron_field(rng, 1, 12, kMonths) + " " + cron_field(rng, 0, 6, kDays));
  }
  return out;
}

}  // namespace tw::testkit
