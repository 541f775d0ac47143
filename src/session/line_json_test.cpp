#include "session/line_json.h"

#include <gtest/gtest.h>

namespace tw::session::detail {
namespace {

// The usage scans and the Kimi usage record read counts with this simdjson reader; the
// drivers' live mappings with their lenient nlohmann one (agent_io tests hold the two to
// the same reading).
TEST(LineJsonTest, ACountOfAnotherShapeReadsAsZero) {
  simdjson::dom::parser parser;
  El e;
  ASSERT_EQ(parser.parse(std::string(R"({"k":5})")).get(e), simdjson::SUCCESS);
  EXPECT_EQ(count_field(e, "k"), 5u);
  EXPECT_EQ(count_field(e, "missing"), 0u);
  El not_object;
  ASSERT_EQ(parser.parse(std::string("[5]")).get(not_object), simdjson::SUCCESS);
  EXPECT_EQ(count_field(not_object, "k"), 0u);
}

}  // namespace
}  // namespace tw::session::detail
