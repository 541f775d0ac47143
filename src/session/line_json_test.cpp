#include "session/line_json.h"

#include <gtest/gtest.h>

#include "base/json/lenient.h"

namespace tw::session::detail {
namespace {

// The usage scans and the Kimi usage record read counts with the simdjson reader; the live
// mappings with the lenient nlohmann one. A count on disk must read the same in both.
TEST(LineJsonTest, ACountReadsTheSameAsTheLenientReaderReadsIt) {
  const char* texts[] = {"5",   "0",   "-0",  "18446744073709551615", "9223372036854775807", "-3", "2.0",
                         "2.5", "1e3", "\"7\"", "true", "null", "{}", "[1]"};
  simdjson::dom::parser parser;
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const std::string line = std::string(R"({"k":)") + t + "}";
    El e;
    ASSERT_EQ(parser.parse(line).get(e), simdjson::SUCCESS);
    const auto nl = nlohmann::json::parse(line);
    EXPECT_EQ(count_field(e, "k"), json::lenient::count_of(nl, "k"));
    EXPECT_EQ(count_field(e, "missing"), 0u);
  }
  El not_object;
  ASSERT_EQ(parser.parse(std::string("[5]")).get(not_object), simdjson::SUCCESS);
  EXPECT_EQ(count_field(not_object, "k"), 0u);
}

}  // namespace
}  // namespace tw::session::detail
