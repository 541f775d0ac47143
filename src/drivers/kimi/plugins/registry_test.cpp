#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "drivers/kimi/kimi.h"
#include "support/testkit.h"

namespace tw::kimi {
namespace {

using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

class KimiRegistry : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv env_{"KIMI_CODE_HOME", home_.path().string()};
  fs::path file() const { return home_ / "plugins" / "installed.json"; }
  std::string managed(const std::string& id) const { return (home_ / "plugins" / "managed" / id).string(); }
};

TEST_F(KimiRegistry, LayoutsAndMigrations) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;                 // empty: the read succeeds
    std::vector<std::string> ids;      // in order
    bool rewritten = false;
  };
  const Case cases[] = {
      {"empty file", "", "invalid input: parse installed.json: ", {}, false},
      {"list without version", R"({"plugins":[]})", "invalid input: parse installed.json: missing field `version`", {}, false},
      {"only version", R"({"version":1})", "invalid input: installed.json 缺 plugins 字段", {}, false},
      {"plugins null", R"({"version":1,"plugins":null})", "invalid input: installed.json 缺 plugins 字段", {}, false},
      {"plugins text", R"({"version":1,"plugins":"x"})", "invalid input: installed.json 缺 plugins 字段", {}, false},
      {"current empty", R"({"version":1,"plugins":[]})", "", {}, false},
      {"version 7", R"({"version":7,"plugins":[]})", "", {}, false},
      {"version -1", R"({"version":-1,"plugins":[]})", "invalid input: parse installed.json: invalid value", {}, false},
      {"version 1.5", R"({"version":1.5,"plugins":[]})", "invalid input: parse installed.json: invalid type", {}, false},
      {"bare list", R"( [{"id":"x","root":"/r"},{"id":"y","root":"/s"}] )", "", {"x", "y"}, true},
      {"broken bare list", R"([{"root":"/r"}])", "invalid input: parse installed.json (array): missing field `id`", {}, false},
      {"keyed layout", R"({"plugins":{"b":{"id":"b","root":"/b"},"a":{"id":"a","root":"/a"}}})", "", {"a", "b"}, true},
      {"keyed bad entry", R"({"plugins":{"a":{"root":"/a"}}})", "invalid input: parse installed.json entry: missing field `id`", {}, false},
      {"root filled", R"({"version":1,"plugins":[{"id":"z"}]})", "", {"z"}, true},
      {"null enabled", R"({"version":1,"plugins":[{"id":"z","root":"/z","enabled":null}]})",
       "invalid input: parse installed.json: invalid type: null", {}, false},
      {"both installed keys", R"({"version":1,"plugins":[{"id":"z","root":"/z","installed_at":"a","installedAt":"b"}]})",
       "invalid input: parse installed.json: duplicate field `installedAt`", {}, false},
      {"not json", "{nope", "invalid input: parse installed.json: ", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.text);
    try {
      auto list = read_kimi_installed_plugins();
      EXPECT_TRUE(c.error.empty()) << "read succeeded";
      std::vector<std::string> ids;
      for (const auto& e : list) ids.push_back(e.id);
      EXPECT_EQ(ids, c.ids);
      EXPECT_EQ(read_file(file()) != c.text, c.rewritten);
      if (c.rewritten) { EXPECT_EQ(read_file(file()), installed_json_text(list)); }
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << e.what();
      EXPECT_FALSE(c.error.empty());
      EXPECT_EQ(read_file(file()), c.text);  // a failed read leaves the file alone
    }
  }
}

TEST_F(KimiRegistry, KeptKeysAliasAndFormat) {
  write_file(file(), R"({"version":1,"top":true,"plugins":[{"zeta":1,"id":"p","installed_at":"t","alpha":{"k":[1]}}]})");
  auto list = read_kimi_installed_plugins();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].installed_at, "t");
  EXPECT_TRUE(list[0].enabled);
  EXPECT_EQ(list[0].root, managed("p"));
  const std::string expected = "{\n  \"version\": 1,\n  \"plugins\": [\n    {\n      \"id\": \"p\",\n      \"root\": \"" +
                               managed("p") +
                               "\",\n      \"source\": \"\",\n      \"version\": \"\",\n      \"enabled\": true,\n"
                               "      \"trust\": \"\",\n      \"installedAt\": \"t\",\n      \"alpha\": {\n        \"k\": [\n"
                               "          1\n        ]\n      },\n      \"zeta\": 1\n    }\n  ]\n}";
  EXPECT_EQ(read_file(file()), expected);
}

TEST_F(KimiRegistry, EnableAndUninstall) {
  EXPECT_STREQ([] {
    try {
      kimi_plugin_set_enabled("x", true);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }().c_str(), "not found: 插件未安装: x");
  EXPECT_FALSE(fs::exists(file()));
  write_file(file(), R"({"version":1,"plugins":[{"id":"d","root":"/1"},{"id":"d","root":"/2","enabled":false},{"id":"e","root":"/3"}]})");
  kimi_plugin_set_enabled("d", false);
  auto list = read_kimi_installed_plugins();
  EXPECT_FALSE(list[0].enabled);
  EXPECT_FALSE(list[1].enabled);
  kimi_plugin_set_enabled("d", true);
  EXPECT_TRUE(read_kimi_installed_plugins()[0].enabled);
  EXPECT_FALSE(read_kimi_installed_plugins()[1].enabled);  // only the first entry of an id
  fs::create_directories(managed("d"));
  kimi_plugin_uninstall("d");
  list = read_kimi_installed_plugins();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "e");
  EXPECT_TRUE(fs::exists(managed("d")));  // the copy stays on disk
  EXPECT_THROW(kimi_plugin_uninstall("d"), AppError);
  kimi_plugin_uninstall("e");
  EXPECT_NE(read_file(file()).find("\"plugins\": []"), std::string::npos);
}

TEST_F(KimiRegistry, MigrationAnswersEvenWhenTheRewriteFails) {
  write_file(file(), R"([{"id":"x"}])");
  ::chmod(file().parent_path().c_str(), 0500);
  auto list = read_kimi_installed_plugins();
  ::chmod(file().parent_path().c_str(), 0700);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].root, managed("x"));
  if (::geteuid() != 0) { EXPECT_EQ(read_file(file()), R"([{"id":"x"}])"); }
}

TEST_F(KimiRegistry, ConcurrentChangesDoNotLoseEachOther) {
  std::string text = R"({"version":1,"plugins":[)";
  for (int i = 0; i < 16; ++i) text += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"(","root":"/r"})";
  write_file(file(), text + "]}");
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([i] { kimi_plugin_set_enabled("p" + std::to_string(i), false); });
  for (auto& t : threads) t.join();
  for (const auto& e : read_kimi_installed_plugins()) EXPECT_FALSE(e.enabled) << e.id;
}

}  // namespace
}  // namespace tw::kimi
