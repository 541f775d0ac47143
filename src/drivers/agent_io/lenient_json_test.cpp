#include "drivers/agent_io/lenient_json.h"

#include <gtest/gtest.h>

#include "session/line_json.h"

namespace tw::agent_io::lenient {
namespace {

TEST(LenientJsonTest, MembersReadAsAbsentUnlessOfTheAskedType) {
  const Json v = Json::parse(R"({"s":"text","n":3,"t":true,"f":false,"a":[1],"o":{"s":"inner"},"z":null})");
  struct Case {
    const char* name;
    const Json* from;
    const char* key;
    std::optional<std::string> text;
    bool truth;
    bool array;
  };
  const Json not_object = Json::array({1, 2});
  const Case cases[] = {
      {"a text", &v, "s", "text", false, false},
      {"a number is no text", &v, "n", std::nullopt, false, false},
      {"true", &v, "t", std::nullopt, true, false},
      {"false", &v, "f", std::nullopt, false, false},
      {"an array", &v, "a", std::nullopt, false, true},
      {"null", &v, "z", std::nullopt, false, false},
      {"a missing key", &v, "missing", std::nullopt, false, false},
      {"a value that is not an object", &not_object, "s", std::nullopt, false, false},
      {"no value at all", nullptr, "s", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opt_text(c.from, c.key), c.text);
    EXPECT_EQ(text_of(c.from, c.key), c.text.value_or(""));
    EXPECT_EQ(str_equals(field(c.from, c.key), "text"), c.text == "text");
    EXPECT_EQ(is_true(c.from, c.key), c.truth);
    EXPECT_EQ(array_ptr(field(c.from, c.key)) != nullptr, c.array);
  }
  // The reference form stands in a null for what is missing, so lookups chain.
  EXPECT_EQ(member(member(v, "o"), "s"), "inner");
  EXPECT_TRUE(member(member(v, "missing"), "s").is_null());
}

TEST(LenientJsonTest, ACountIsAnIntegerThatIsNotNegative) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"5", 5},
      {"0", 0},
      {"-0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"-3", std::nullopt},
      {"2.0", std::nullopt},
      {"2.5", std::nullopt},
      {"1e3", std::nullopt},
      {R"("7")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json v = Json::parse(std::string(R"({"k":)") + c.text + "}");
    EXPECT_EQ(count_value(field(v, "k")), c.want);
    EXPECT_EQ(count_of(v, "k"), c.want.value_or(0));
  }
  EXPECT_EQ(count_of(Json::object(), "k"), 0u);
  // A count built in code reads the same whichever integer type holds it.
  EXPECT_EQ(count_of(Json{{"k", int64_t{5}}}, "k"), 5u);
  EXPECT_EQ(count_of(Json{{"k", uint64_t{5}}}, "k"), 5u);
}

// The usage scans and the Kimi usage record read counts with session's simdjson reader; the
// live mappings with this one. A count on disk must read the same in both.
TEST(LenientJsonTest, ACountReadsAsTheUsageScansReadIt) {
  const char* texts[] = {"5",   "0",   "-0",  "18446744073709551615", "9223372036854775807", "-3", "2.0",
                         "2.5", "1e3", "\"7\"", "true", "null", "{}", "[1]"};
  simdjson::dom::parser parser;
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const std::string line = std::string(R"({"k":)") + t + "}";
    session::detail::El e;
    ASSERT_EQ(parser.parse(line).get(e), simdjson::SUCCESS);
    EXPECT_EQ(session::detail::count_field(e, "k"), count_of(Json::parse(line), "k"));
  }
}

}  // namespace
}  // namespace tw::agent_io::lenient
