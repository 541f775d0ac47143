#include <gtest/gtest.h>

#include "base/core/core.h"
#include "drivers/pi/packages.h"
#include "support/testkit.h"

namespace tw::pi {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.what();
  }
  return "";
}

TEST(PiMemoryConfig, ReadFallsBackFieldByField) {
  testkit::TempDir tmp;
  const fs::path file = tmp.path() / "agent" / "hermes-memory-config.json";
  const Json defaults = Json::parse(pi_memory_config_json(pi_memory_config_default()).dump());
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    Json changes;                     // fields that differ from the defaults
  };
  const Case cases[] = {
      {"no file", std::nullopt, Json::object()},
      {"blank file", " \n", Json::object()},
      {"unknown word", R"({"memoryMode":"verbose","memoryPolicyStyle":"COMPACT"})", Json::object()},
      {"accepted values", R"({"memoryMode":"legacy-inject","reviewTransport":"subprocess","memoryOverflowStrategy":"reject"})",
       {{"memoryMode", "legacy-inject"}, {"reviewTransport", "subprocess"}, {"memoryOverflowStrategy", "reject"}}},
      {"zero limit is read", R"({"memoryCharLimit":0})", {{"memoryCharLimit", 0}}},
      {"fraction, negative, text, too large", R"({"nudgeInterval":7.5,"nudgeToolCalls":-3,"flushMinTurns":"6","userCharLimit":4294967296})",
       Json::object()},
      {"largest u32", R"({"projectCharLimit":4294967295})", {{"projectCharLimit", 4294967295u}}},
      {"booleans only as booleans", R"({"reviewEnabled":0,"flushOnCompact":false,"correctionDetection":"false"})",
       {{"flushOnCompact", false}}},
      {"nested variant", R"({"sessionSearch":{"variant":"anchors"},"sessionSearchVariant":"legacy"})",
       {{"sessionSearchVariant", "anchors"}}},
      {"sessionSearch not an object", R"({"sessionSearch":"anchors"})", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path() / "agent");
    if (c.text) testkit::write_file(file, *c.text);
    Json want = defaults;
    want.update(c.changes);
    EXPECT_EQ(Json::parse(pi_memory_config_json(read_pi_memory_config(file)).dump()), want);
  }
  for (const char* bad : {"[1,2]", "{nope"}) {
    SCOPED_TRACE(bad);
    testkit::write_file(file, bad);
    EXPECT_THROW(read_pi_memory_config(file), AppError);
  }
}

TEST(PiMemoryConfig, WriteRefusesAndKeepsOtherKeys) {
  testkit::TempDir tmp;
  const fs::path file = tmp.path() / "agent" / "hermes-memory-config.json";
  PiMemoryConfig c;
  c.session_search_variant = "anchors";
  c.memory_overflow_strategy = "reject";
  c.memory_char_limit = 1000000;
  write_pi_memory_config(file, c);  // creates the folder and the file
  Json written = Json::parse(testkit::read_file(file));
  EXPECT_EQ(written.size(), 16u);
  EXPECT_EQ(written["sessionSearch"], Json::parse(R"({"variant":"anchors"})"));
  EXPECT_EQ(written["autoConsolidate"], false);
  EXPECT_EQ(read_pi_memory_config(file), c);

  testkit::write_file(file, R"({"custom":{"x":1},"sessionSearch":{"variant":"legacy","extra":true},"memoryMode":"verbose"})");
  write_pi_memory_config(file, PiMemoryConfig{});
  written = Json::parse(testkit::read_file(file));
  EXPECT_EQ(written["custom"], Json::parse(R"({"x":1})"));
  EXPECT_EQ(written["sessionSearch"], Json::parse(R"({"variant":"legacy"})"));
  EXPECT_EQ(written["autoConsolidate"], true);

  struct Refusal {
    const char* name;
    std::function<void(PiMemoryConfig&)> change;
    std::string error;
  };
  const Refusal refusals[] = {
      {"mode", [](PiMemoryConfig& x) { x.memory_mode = "verbose"; }, "invalid input: memoryMode 不支持值 verbose"},
      {"case matters", [](PiMemoryConfig& x) { x.memory_policy_style = "Full"; }, "invalid input: memoryPolicyStyle 不支持值 Full"},
      {"variant", [](PiMemoryConfig& x) { x.session_search_variant = "fts"; }, "invalid input: sessionSearch.variant 不支持值 fts"},
      {"zero limit", [](PiMemoryConfig& x) { x.memory_char_limit = 0; }, "invalid input: memoryCharLimit 必须在 1 到 1000000 之间"},
      {"limit too large", [](PiMemoryConfig& x) { x.project_char_limit = 1000001; }, "invalid input: projectCharLimit 必须在 1 到 1000000 之间"},
      {"first failure wins", [](PiMemoryConfig& x) { x.user_char_limit = 0; x.review_transport = "pipe"; }, "invalid input: reviewTransport 不支持值 pipe"},
  };
  const std::string before = testkit::read_file(file);
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    PiMemoryConfig x;
    r.change(x);
    EXPECT_EQ(error_of([&] { write_pi_memory_config(file, x); }), r.error);
    EXPECT_EQ(testkit::read_file(file), before);
  }
  testkit::write_file(file, "[1]");
  EXPECT_NE(error_of([&] { write_pi_memory_config(file, PiMemoryConfig{}); }), "");
  EXPECT_EQ(testkit::read_file(file), "[1]");
}

TEST(PiMemoryConfig, ArgumentNeedsEveryKey) {
  Json full = Json::parse(pi_memory_config_json(pi_memory_config_default()).dump());
  full["extra"] = 1;
  EXPECT_EQ(pi_memory_config_from_json(full), pi_memory_config_default());
  struct Case {
    const char* key;
    Json value;  // null: removed
    std::string error;
  };
  const Case cases[] = {
      {"memoryMode", nullptr, "invalid input: missing field `memoryMode`"},
      {"memoryCharLimit", -1, "invalid input: invalid value for `memoryCharLimit`, expected u32"},
      {"nudgeInterval", 1.5, "invalid input: invalid value for `nudgeInterval`, expected u32"},
      {"flushMinTurns", 4294967296ull, "invalid input: invalid value for `flushMinTurns`, expected u32"},
      {"reviewEnabled", "true", "invalid input: invalid type for `reviewEnabled`, expected a boolean"},
      {"sessionSearchVariant", 1, "invalid input: invalid type for `sessionSearchVariant`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Json v = full;
    if (c.value.is_null()) v.erase(c.key);
    else v[c.key] = c.value;
    EXPECT_EQ(error_of([&] { pi_memory_config_from_json(v); }), c.error);
  }
}

}  // namespace
}  // namespace tw::pi
