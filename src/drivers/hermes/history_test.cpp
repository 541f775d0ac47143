// Hermes session export and its conversion into history entries.
#include "drivers/hermes/history.h"

#include <gtest/gtest.h>

#include "base/core/core.h"
#include "drivers/hermes/test_support.h"
#include "support/testkit.h"

namespace tw::hermes {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

Json entries_json(const std::vector<session::HistoryEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(session::history_entry_to_value(e));
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(HermesHistory, SessionIdsAreCleaned) {
  EXPECT_EQ(hermes_clean_session_id("abc_123/../x"), "abc123x");
  EXPECT_EQ(hermes_clean_session_id(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(error_of([] { hermes_clean_session_id(std::string(65, 'a')); }), "invalid input: 非法会话 id");
  EXPECT_EQ(error_of([] { hermes_clean_session_id("../"); }), "invalid input: 非法会话 id");
}

TEST(HermesHistory, ExportConversion) {
  struct Case {
    std::string name, text;
    Json entries;
  };
  const Case cases[] = {
      {"empty", "\n  \n", Json::array()},
      {"no messages array", R"({"messages": 5})", Json::array()},
      {"user, reasoning and text",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","reasoning":"think","content":"hello"},
          {"role":"user","content":""},{"role":"system","content":"x"}]})",
       Json::parse(R"([{"ended_at_ms":null,"role":"user","segments":[],"started_at_ms":null,"text":"hi"},{"role":"thinking","text":"think"},{"role":"assistant","text":"hello"}])")},
      {"redacted reasoning dropped", R"({"messages":[{"role":"assistant","reasoning":"a [REDACTED] b","content":"c"}]})",
       Json::parse(R"([{"role":"assistant","text":"c"}])")},
      {"two calls with results, one an error",
       R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"read","arguments":{"p":1}},
          {"tool_call_id":"c2","tool_name":"bash","args":"ls"}]},
          {"role":"tool","tool_call_id":"c1","content":"file","effect_disposition":"ok"},
          {"role":"tool","tool_call_id":"c2","content":"boom","effect_disposition":"failed"}]})",
       Json::parse(R"([{"role":"tool_call","tool_use_id":"c1","name":"read","input":{"p":1},"result":"file","is_error":false},
          {"role":"tool_call","tool_use_id":"c2","name":"bash","input":"ls","result":"boom","is_error":true}])")},
      {"empty result keeps the error flag, later result wins, second same id gets none",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a"},{"id":"a"},{"id":"b"}]},
          {"role":"tool","tool_call_id":"a","content":"first"},{"role":"tool","tool_call_id":"a","content":"second"},
          {"role":"tool","tool_call_id":"b","content":"","effect_disposition":"error"}]})",
       Json::parse(R"([{"role":"tool_call","tool_use_id":"a","name":"tool","input":null,"result":"second","is_error":false},
          {"role":"tool_call","tool_use_id":"a","name":"tool","input":null,"result":null,"is_error":false},
          {"role":"tool_call","tool_use_id":"b","name":"tool","input":null,"result":null,"is_error":true}])")},
      {"the message itself is the call", R"({"messages":[{"role":"assistant","tool_name":"grep","tool_call_id":"m1","args":{"q":"x"}}]})",
       Json::parse(R"([{"role":"tool_call","tool_use_id":"m1","name":"grep","input":{"q":"x"},"result":null,"is_error":false}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session object is one line of the export; the cases are wrapped for reading.
    std::string line = c.text;
    if (c.name != "empty") std::erase(line, '\n');
    EXPECT_EQ(entries_json(hermes_history_from_export(line)), c.entries);
  }
  // Found by fuzzing: a number beyond a double escaped as the JSON library's own error.
  for (const char* bad : {"\nnot json\n{\"messages\":[]}\n", "6666600000000000001e666666rok", "{\"n\": 1e999}"}) {
    SCOPED_TRACE(bad);
    std::string err = error_of([&] { hermes_history_from_export(bad); });
    EXPECT_EQ(err.rfind("invalid input: hermes 导出解析失败: ", 0), 0u) << err;
  }
}

class HermesExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_.path());
    fs::copy_file(std::string(TW_SOURCE_DIR) + "/tests/fakes/hermes/hermes", bin_.path() / "hermes");
    testkit::write_file(home_.home() / "fake-sessions" / "s-1.json",
                        R"({"messages":[{"role":"user","content":"hello"},{"role":"assistant","content":"hi"}]})");
  }
  testing::HermesHome home_;
  testkit::TempDir bin_{"tw-hermes-bin"};
  testkit::TempDir data_{"tw-hermes-data"};
  testkit::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  testkit::ScopedEnv log_{"FAKE_HERMES_LOG", (bin_.path() / "log.jsonl").string()};
};

TEST_F(HermesExport, ExportsIntoAPrivateFileThatIsRemoved) {
  fs::path dir = data_.path() / "hermes-export";
  auto entries = load_hermes_history("s-1/..", 7, dir);
  EXPECT_EQ(entries_json(entries), Json::parse(R"([{"ended_at_ms":null,"role":"user","segments":[],"started_at_ms":null,"text":"hello"},{"role":"assistant","text":"hi"}])"));
  EXPECT_EQ(testkit::mode_of(dir), 0700u);
  EXPECT_TRUE(fs::is_empty(dir));
  auto runs = testkit::read_jsonl(bin_.path() / "log.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  Json argv = runs[0]["argv"];
  EXPECT_EQ(argv[4], "--session-id=s-1");
  EXPECT_EQ(fs::path(argv[5].get<std::string>()).parent_path(), dir);

  std::string err = error_of([&] { hermes_export_session("missing", dir); });
  EXPECT_EQ(err, "internal: hermes sessions export 失败(exit status: 1): session not found: missing\n");
  EXPECT_TRUE(fs::is_empty(dir));
  // A failed export gives an empty history.
  EXPECT_TRUE(load_hermes_history("missing", 7, dir).empty());
  testkit::ScopedEnv none("PATH", "/nonexistent");
  EXPECT_EQ(error_of([&] { hermes_export_session("s-1", dir); }).rfind("internal: hermes 未安装: ", 0), 0u);
}

}  // namespace
}  // namespace tw::hermes
