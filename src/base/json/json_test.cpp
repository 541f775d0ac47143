#include "base/json/json.h"
#include "base/json/limited.h"

#include "base/core/core.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tw::json {
namespace {

enum class Model { kFable, kOpus, kSonnet, kHaiku };
enum class Kind2 { kA, kB };
constexpr std::string_view kModels[] = {"fable", "opus", "sonnet", "haiku"};
constexpr std::string_view kTwo[] = {"a", "b"};
constexpr std::string_view kOne[] = {"only"};

// A record shaped like the stored configurations: two required enums, a defaulted enum,
// two optional texts that the array form needs, then defaulted optional fields.
struct Cfg {
  Model model = Model::kOpus;
  Model fallback = Model::kOpus;
  Kind2 kind = Kind2::kA;
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_model;
  std::optional<uint64_t> window;
  std::optional<Model> small;
};

Model read_model(const Node& v) { return Model(as_variant(v, kModels)); }

Cfg read_cfg(const Node& v) {
  Cfg c;
  Record("Cfg")
      .required("model", c.model, read_model)
      .required("fallback", c.fallback, read_model)
      .defaulted("kind", c.kind, [](const Node& n) { return Kind2(as_variant(n, kTwo)); })
      .optional("provider_id", c.provider_id, as_string)
      .optional("provider_model", c.provider_model, as_string)
      .defaulted("window", c.window, [](const Node& n) { return as_opt(n, as_u64); })
      .defaulted("small", c.small, [](const Node& n) { return as_opt(n, read_model); })
      .read(v);
  return c;
}

std::string text_error(std::string_view text) {
  try {
    read_text(text, read_cfg);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(JsonRecord, TextErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"blank text", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"not a record", "5", "invalid type: integer `5`, expected struct Cfg at line 1 column 1"},
      {"string instead of record", " \"x\"",
       "invalid type: string \"x\", expected struct Cfg at line 1 column 4"},
      {"empty object", "{}", "missing field `model` at line 1 column 2"},
      {"second required missing", "{\"model\":\"opus\"}",
       "missing field `fallback` at line 1 column 16"},
      {"missing reported at the closing brace on its own line",
       "{\n  \"fallback\": \"opus\"\n}", "missing field `model` at line 3 column 1"},
      {"duplicate key, first value null counts",
       "{\"small\":null,\"small\":\"opus\"}", "duplicate field `small` at line 1 column 21"},
      {"duplicate reported before its bad value",
       "{\"model\":\"opus\",\"model\":7}", "duplicate field `model` at line 1 column 23"},
      {"duplicate position skips white space after the key",
       "{\"model\":\"opus\", \"model\"  :7}", "duplicate field `model` at line 1 column 26"},
      {"unknown variant",
       "{\"model\":\"Opus\"}",
       "unknown variant `Opus`, expected one of `fable`, `opus`, `sonnet`, `haiku` at line 1 column 15"},
      {"unknown variant of a two-name enum",
       "{\"model\":\"opus\",\"fallback\":\"opus\",\"kind\":\"c\"}",
       "unknown variant `c`, expected `a` or `b` at line 1 column 44"},
      {"enum given a number", "{\"model\":2}", "expected value at line 1 column 10"},
      {"required enum given null", "{\"model\":null}", "expected value at line 1 column 10"},
      {"enum as single-key map with a non-null value", "{\"model\":{\"opus\":1}}",
       "invalid type: integer `1`, expected unit at line 1 column 18"},
      {"enum as empty map", "{\"model\":{}}", "expected value at line 1 column 11"},
      {"optional text given a number",
       "{\"model\":\"opus\",\"fallback\":\"opus\",\"provider_id\":12}",
       "invalid type: integer `12`, expected a string at line 1 column 50"},
      {"optional text given an array",
       "{\"model\":\"opus\",\"fallback\":\"opus\",\"provider_id\": [1]}",
       "invalid type: sequence, expected a string at line 1 column 49"},
      {"unsigned given a negative",
       "{\"model\":\"opus\",\"fallback\":\"opus\",\"window\":-1}",
       "invalid value: integer `-1`, expected u64 at line 1 column 45"},
      {"unsigned given a fraction",
       "{\"model\":\"opus\",\"fallback\":\"opus\",\"window\":1.5}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 46"},
      {"unsigned given digits in a string",
       "{\"model\":\"opus\",\"fallback\":\"opus\",\"window\":\"200\"}",
       "invalid type: string \"200\", expected u64 at line 1 column 48"},
      {"unknown key value must still be JSON", "{\"Model\":tru}",
       "expected ident at line 1 column 13"},
      {"record failure reported before trailing text", "{\"model\":\"opus\"} x",
       "missing field `fallback` at line 1 column 16"},
      {"trailing text after a good record",
       "{\"model\":\"opus\",\"fallback\":\"opus\"} x", "trailing characters at line 1 column 36"},
      {"empty array", "[]", "invalid length 0, expected struct Cfg with 7 elements at line 1 column 2"},
      {"array of three stops at the first optional",
       "[\"opus\",\"opus\",\"b\"]",
       "invalid length 3, expected struct Cfg with 7 elements at line 1 column 19"},
      {"array of two takes the default enum, then fails at position 3",
       "[\"opus\",\"opus\"]",
       "invalid length 3, expected struct Cfg with 7 elements at line 1 column 15"},
      {"array too long", "[\"opus\",\"opus\",\"a\",null,null,null,null, 8]",
       "trailing characters at line 1 column 41"},
      {"array element of the wrong type", "[\"opus\",3]", "expected value at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error(c.text), c.error);
  }
}

TEST(JsonRecord, ReadsBothForms) {
  Cfg a = read_text(R"({"fallback":"haiku","Model":{"x":[1,2]},"model":{"sonnet":null},
      "provider_id":"","window":200000,"small":null})",
                    read_cfg);
  EXPECT_EQ(a.model, Model::kSonnet);
  EXPECT_EQ(a.fallback, Model::kHaiku);
  EXPECT_EQ(a.kind, Kind2::kA);
  EXPECT_EQ(a.provider_id, std::optional<std::string>(""));
  EXPECT_EQ(a.provider_model, std::nullopt);
  EXPECT_EQ(a.window, std::optional<uint64_t>(200000));
  EXPECT_EQ(a.small, std::nullopt);

  Cfg b = read_text(R"(["opus","fable","b",null,"m"])", read_cfg);
  EXPECT_EQ(b.fallback, Model::kFable);
  EXPECT_EQ(b.kind, Kind2::kB);
  EXPECT_EQ(b.provider_id, std::nullopt);
  EXPECT_EQ(b.provider_model, std::optional<std::string>("m"));
  EXPECT_EQ(b.window, std::nullopt);

  Cfg big = read_text(R"(["opus","opus","a",null,null,18446744073709551615,"haiku"])", read_cfg);
  EXPECT_EQ(big.window, std::optional<uint64_t>(UINT64_MAX));
  EXPECT_EQ(big.small, std::optional<Model>(Model::kHaiku));
}

TEST(JsonRecord, ValueErrorsCarryNoPosition) {
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string error;
  };
  const Case cases[] = {
      {"enum given a number", {{"model", 2}}, "invalid type: integer `2`, expected string or map"},
      {"enum given null", {{"model", nullptr}}, "invalid type: null, expected string or map"},
      {"enum as map with two keys", {{"model", {{"opus", nullptr}, {"haiku", nullptr}}}},
       "invalid value: map, expected map with a single key"},
      {"enum as empty map", {{"model", nlohmann::json::object()}},
       "invalid value: map, expected map with a single key"},
      {"unknown variant", {{"model", "reclaude"}},
       "unknown variant `reclaude`, expected one of `fable`, `opus`, `sonnet`, `haiku`"},
      {"missing field", {{"model", "opus"}}, "missing field `fallback`"},
      {"array too long", nlohmann::json::array({"opus", "opus", "a", nullptr, nullptr, nullptr, nullptr, 1}),
       "invalid length 8, expected fewer elements in array"},
      {"array too short", nlohmann::json::array({"opus"}),
       "invalid length 1, expected struct Cfg with 7 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_cfg(from_value(c.value));
      ADD_FAILURE() << "read succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.message(), c.error);
    }
  }
  Cfg ok = read_cfg(from_value({{"model", {{"haiku", nullptr}}}, {"fallback", "fable"}}));
  EXPECT_EQ(ok.model, Model::kHaiku);
}

TEST(JsonRecord, DeniedUnknownFieldsNameTheKnownOnes) {
  struct Case {
    const char* name;
    std::vector<std::string_view> fields;
    std::string error;
  };
  const Case cases[] = {
      {"no fields", {}, "unknown field `zz`, there are no fields at line 1 column 5"},
      {"one field", {"a"}, "unknown field `zz`, expected `a` at line 1 column 5"},
      {"two fields", {"a", "b"}, "unknown field `zz`, expected `a` or `b` at line 1 column 5"},
      {"three fields", {"a", "b", "c"},
       "unknown field `zz`, expected one of `a`, `b`, `c` at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r("R", /*deny_unknown=*/true);
    for (auto f : c.fields) r.defaulted(f, [](const Node&) {});
    try {
      r.read(parse("{\"zz\":1}"));
      ADD_FAILURE() << "read succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(JsonScalars, TypedReaderTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Node&)> read;
    std::string error;
  };
  auto i64 = [](const Node& v) { as_i64(v); };
  auto u32 = [](const Node& v) { as_u32(v); };
  auto str = [](const Node& v) { as_string(v); };
  auto boolean = [](const Node& v) { as_bool(v); };
  auto f64 = [](const Node& v) { as_f64(v); };
  auto list = [](const Node& v) { as_list(v, as_string); };
  auto one = [](const Node& v) { as_variant(v, kOne); };
  const Case cases[] = {
      {"i64 from string", "\"1\"", i64, "invalid type: string \"1\", expected i64 at line 1 column 3"},
      {"i64 from 1.0", "1.0", i64, "invalid type: floating point `1.0`, expected i64 at line 1 column 3"},
      {"i64 from 2^63", "9223372036854775808", i64,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"i64 from 2^64 (a float)", "18446744073709551616", i64,
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20"},
      {"i64 from 1e20", "1e20", i64, "invalid type: floating point `1e20`, expected i64 at line 1 column 4"},
      {"i64 from true", "true", i64, "invalid type: boolean `true`, expected i64 at line 1 column 4"},
      {"i64 from null", "null", i64, "invalid type: null, expected i64 at line 1 column 4"},
      {"i64 from map", " {}", i64, "invalid type: map, expected i64 at line 1 column 1"},
      {"u32 from -1", "-1", u32, "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"u32 from 2^32", "4294967296", u32,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"u32 from -0", "-0", u32, "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"string from number", "0.000015", str,
       "invalid type: floating point `0.000015`, expected a string at line 1 column 8"},
      {"bool from 1", "1", boolean, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"bool from string", "\"a\\\"b\\n\\u0001\"", boolean,
       "invalid type: string \"a\\\"b\\n\\u{1}\", expected a boolean at line 1 column 14"},
      {"f64 from string", "\"x\"", f64, "invalid type: string \"x\", expected f64 at line 1 column 3"},
      {"list from map", "{}", list, "invalid type: map, expected a sequence at line 1 column 0"},
      {"list element", "[\"a\",2]", list, "invalid type: integer `2`, expected a string at line 1 column 6"},
      {"one expected name", "\"x\"", one, "unknown variant `x`, expected `only` at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read(parse(c.text));
      ADD_FAILURE() << "read succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_EQ(as_i64(parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(as_u32(parse("4294967295")), 4294967295u);
  EXPECT_EQ(as_f64(parse("10")), 10.0);
  EXPECT_EQ(as_string(parse(R"("\u00e9\ud83d\ude00/")")), "\u00e9\U0001F600/");
}

TEST(JsonParse, SyntaxErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  std::string deep(129, '[');
  const Case cases[] = {
      {"unterminated string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"non-string key", "{1:2}", "key must be a string at line 1 column 2"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"raw control character", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"bad escape", "\"\\x\"", "invalid escape at line 1 column 3"},
      {"overflowing float", "1e400", "number out of range at line 1 column 5"},
      {"too deep", deep, "recursion limit exceeded at line 1 column 129"},
      {"invalid utf-8", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"bare word", "nul", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.text);
      ADD_FAILURE() << "parse succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_EQ(parse("1e-400").f, 0.0);
}

// The limited parse answers what nlohmann's own does, except past the depth limit, where it
// fails the same way a syntax error does.
TEST(JsonParseLimited, AnswersAsNlohmannUpToTheLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (const std::string& text : {std::string(R"({"a":[1,2.5,"x",null,true],"b":{"c":{}}})"), nested(tw::json::kOutsideDepth),
                                 std::string("  7 ")}) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(tw::json::parse_limited(text), nlohmann::json::parse(text));
    EXPECT_EQ(tw::json::parse_limited<nlohmann::ordered_json>(text).dump(), nlohmann::ordered_json::parse(text).dump());
  }
  for (const std::string& bad : {std::string("{\"a\":"), std::string("[1] x"), std::string("")}) {
    SCOPED_TRACE(bad);
    std::string ours, theirs;
    try {
      tw::json::parse_limited(bad);
    } catch (const nlohmann::json::parse_error& e) {
      ours = e.what();
    }
    try {
      [[maybe_unused]] const nlohmann::json j = nlohmann::json::parse(bad);
    } catch (const nlohmann::json::parse_error& e) {
      theirs = e.what();
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_TRUE(tw::json::parse_limited(bad, false).is_discarded());
  }
  for (const std::string& deep : {nested(tw::json::kOutsideDepth + 1), nested(200000),
                                 "{\"a\":" + nested(100000) + "}", std::string(500000, '[')}) {
    EXPECT_TRUE(tw::json::parse_limited(deep, false).is_discarded());
    try {
      tw::json::parse_limited(deep);
      ADD_FAILURE() << "no error";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_NE(std::string(e.what()).find("recursion limit exceeded"), std::string::npos) << e.what();
    }
  }
}

TEST(JsonWrite, FloatsAndStrings) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {{1.0, "1.0"},   {1.5, "1.5"},     {-2.25, "-2.25"},
                        {1e20, "1e20"}, {1.5e-7, "1.5e-7"}, {123456789.0, "123456789.0"},
                        {0.1, "0.1"},   {1e16, "1e16"},   {1e15, "1000000000000000.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f64(c.v), c.text);
  }
  std::string out;
  write_string(out, "a\"\\\n\x01\xc3\xa9/");
  EXPECT_EQ(out, "\"a\\\"\\\\\\n\\u0001\xc3\xa9/\"");
  // Long plain runs, every control byte, and bytes that are not UTF-8 (one U+FFFD for a
  // truncated sequence): the text always parses back to the lossy reading of the input.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  for (std::string in : {every_byte, std::string("plain text longer than eight bytes \xE4\xB8", 37),
                         std::string(100, 'x') + "\x7f\"\xF0\x9F\x98\x80"}) {
    std::string text;
    write_string(text, in);
    EXPECT_EQ(nlohmann::json::parse(text).get<std::string>(), lossy_utf8(in));
  }
}

}  // namespace
}  // namespace tw::json
