#include "base/versions/versions.h"

#include <gtest/gtest.h>

namespace tw::helpers {
namespace {

TEST(SplitVersionNumbers, Pieces) {
  struct Case {
    std::string text;
    std::vector<uint64_t> numbers;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},       {"v1.2", {0, 2}},         {"1.2.3-beta.4", {1, 2, 3, 4}},
      {"1..2", {1, 0, 2}},        {"1.2.", {1, 2, 0}},      {"", {0}},
      {" 1.2", {0, 2}},           {"007", {7}},             {"+1", {0}},
      {"99999999999999999999", {0}}, {"\xef\xbc\x91", {0}},  // full-width digit one
      {"18446744073709551615", {18446744073709551615ULL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_version_numbers(c.text), c.numbers);
  }
  EXPECT_GT(compare_versions("1.10", "1.9"), 0);
  EXPECT_LT(compare_versions("1.2", "1.2.0"), 0);
}

}  // namespace
}  // namespace tw::helpers
