// The plugin listings of Claude Code and Qoder, an installed plugin's folder, and the
// argument lists.
#include "drivers/claude/plugin_listing.h"

#include <gtest/gtest.h>

#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::claude {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return std::string(e.what());
  }
  return "";
}

TEST(ClaudePluginListing, ClaudeInstalledAndAvailable) {
  testkit::TempDir dir("tw-plugin-listing");
  fs::path folder = dir / "fmt";
  testkit::write_file(folder / ".claude-plugin" / "plugin.json",
                      R"({"description":"Formats","hooks":null})");
  testkit::write_file(folder / "commands" / "fmt.md", "x");
  fs::create_directories(folder / "skills");  // empty: no "skill"
  Json out = {
      {"installed",
       {{{"id", "fmt@market@two"},
         {"scope", "user"},
         {"version", "1.0.0"},
         {"installPath", folder.string()},
         {"enabled", true},
         {"extra", 1}},
        {{"id", "bare"}},
        // A built-in without a folder, and a relative one: nothing is read for them.
        {{"id", "builtin@claude"}, {"installPath", ""}},
        {{"id", "rel@m"}, {"installPath", "fmt"}}}},
      {"available",
       {{{"pluginId", "a@m"}, {"name", "a"}, {"description", nullptr}, {"marketplaceName", "m"}},
        {{"pluginId", "b@m"}, {"description", "B"}}}}};
  auto listing = claude_plugin_listing(out.dump());
  EXPECT_EQ(
      listing.dump(),
      R"({"installed":[)"
      R"({"id":"fmt@market@two","name":"fmt","marketplace":"market@two","version":"1.0.0","scope":"user","enabled":true,"description":"Formats","components":["command","hook"],"displayName":"","category":""},)"
      R"({"id":"bare","name":"bare","marketplace":"","version":"","scope":"","enabled":false,"description":"","components":[],"displayName":"","category":""},)"
      R"({"id":"builtin@claude","name":"builtin","marketplace":"claude","version":"","scope":"","enabled":false,"description":"","components":[],"displayName":"","category":""},)"
      R"({"id":"rel@m","name":"rel","marketplace":"m","version":"","scope":"","enabled":false,"description":"","components":[],"displayName":"","category":""}],)"
      R"("available":[)"
      R"({"pluginId":"a@m","name":"a","marketplace":"m","description":"","displayName":"","category":""},)"
      R"({"pluginId":"b@m","name":"","marketplace":"","description":"B","displayName":"","category":""}]})");
  EXPECT_EQ(claude_plugin_listing("{}").dump(), R"({"installed":[],"available":[]})");
}

TEST(ClaudePluginListing, ClaudeOutputThatIsNotTheDocument) {
  struct Case {
    std::string output, error;
  } cases[] = {
      {"", "internal: parse plugin list: EOF while parsing a value at line 1 column 0"},
      {"Warning: update available\n{\"installed\":[]}",
       "internal: parse plugin list: expected value at line 1 column 1"},
      {R"({"installed":[{"scope":"user"}]})",
       "internal: parse plugin list: missing field `id` at line 1 column 30"},
      {R"({"installed":[{"id":null}]})",
       "internal: parse plugin list: invalid type: null, expected a string at line 1 column 24"},
      {R"({"installed":[]} trailing)",
       "internal: parse plugin list: trailing characters at line 1 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(error_of([&] { claude_plugin_listing(c.output); }), c.error);
  }
}

TEST(ClaudePluginListing, Marketplaces) {
  std::map<std::string, std::string> dates = {{"m1", "2026-01-02T03:04:05Z"}};
  Json claude = Json::array(
      {{{"name", "m1"}, {"source", "github"}, {"repo", "o/r"}, {"url", "https://x/y.git"}},
       {{"name", "m2"}, {"source", "git"}, {"url", "https://x/y.git"}, {"repo", nullptr}},
       {{"name", "m3"}, {"source", "directory"}, {"path", "/srv/m"}},
       {{"name", "m4"}, {"source", "directory"}},
       {{"name", "m5"}}});
  EXPECT_EQ(
      claude_marketplace_listing(claude.dump(), false, dates).dump(),
      R"([{"name":"m1","source":"o/r","lastUpdated":"2026-01-02T03:04:05Z","displayName":"","sourceType":null,"configured":true},)"
      R"({"name":"m2","source":"https://x/y.git","lastUpdated":null,"displayName":"","sourceType":null,"configured":true},)"
      R"({"name":"m3","source":"/srv/m","lastUpdated":null,"displayName":"","sourceType":null,"configured":true},)"
      R"({"name":"m4","source":"directory","lastUpdated":null,"displayName":"","sourceType":null,"configured":true},)"
      R"({"name":"m5","source":"","lastUpdated":null,"displayName":"","sourceType":null,"configured":true}])");
  Json qoder = Json::array(
      {{{"name", "q1"}, {"source", {{"source", "github"}, {"repo", "o/q"}}}}, {{"name", "q2"}}});
  EXPECT_EQ(
      claude_marketplace_listing(qoder.dump(), true, {}).dump(),
      R"([{"name":"q1","source":"o/q","lastUpdated":null,"displayName":"","sourceType":null,"configured":true},)"
      R"({"name":"q2","source":"","lastUpdated":null,"displayName":"","sourceType":null,"configured":true}])");
  EXPECT_EQ(error_of([&] { claude_marketplace_listing(R"([{"source":"x"}])", false, {}); }),
            "internal: parse marketplace list: missing field `name` at line 1 column 15");
  EXPECT_EQ(error_of([&] { claude_marketplace_listing("{}", true, {}); }),
            "internal: parse qoder marketplace list: invalid type: map, expected a sequence at "
            "line 1 column 0");
}

TEST(ClaudePluginListing, FolderReaders) {
  testkit::TempDir dir("tw-plugin-folder");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> components;
    std::string description;
  } cases[] = {
      {"empty-skills", {{"skills/.keep", ""}, {"commands/a.md", "x"}}, {"command"}, ""},
      {"all",
       {{"skills/s/SKILL.md", ""},
        {"commands/c.md", ""},
        {"agents/a.md", ""},
        {"hooks/hooks.json", "{}"}},
       {"skill", "command", "agent", "hook"},
       ""},
      {"hooks-null",
       {{".claude-plugin/plugin.json", R"({"hooks":null,"description":"D"})"}},
       {"hook"},
       "D"},
      {"bad-manifest", {{".claude-plugin/plugin.json", R"({"hooks":)"}}, {}, ""},
      {"number-description", {{".claude-plugin/plugin.json", R"({"description":5})"}}, {}, ""},
      {"missing", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = dir / c.name;
    for (const auto& [rel, text] : c.files) testkit::write_file(folder / rel, text);
    // "skills/.keep" stands for a folder that exists but is empty.
    if (c.name == "empty-skills") fs::remove(folder / "skills" / ".keep");
    EXPECT_EQ(plugin_components(folder), c.components);
    EXPECT_EQ(plugin_manifest_description(folder), c.description);
  }
}

TEST(ClaudePluginArgs, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(plugin_list_args(), (V{"plugin", "list", "--available", "--json"}));
  EXPECT_EQ(marketplace_list_args(), (V{"plugin", "marketplace", "list", "--json"}));
  EXPECT_EQ(plugin_install_args("a@m", "user"), (V{"plugin", "install", "a@m", "--scope", "user"}));
  EXPECT_EQ(plugin_uninstall_args("a@m", "local"),
            (V{"plugin", "uninstall", "a@m", "--scope", "local", "-y"}));
  EXPECT_EQ(qoder_plugin_uninstall_args("a@m", "local"),
            (V{"plugin", "uninstall", "a@m", "--scope", "local"}));
  EXPECT_EQ(plugin_toggle_args("a b", "project", true),
            (V{"plugin", "enable", "a b", "--scope", "project"}));
  EXPECT_EQ(plugin_toggle_args("a", "user", false),
            (V{"plugin", "disable", "a", "--scope", "user"}));
  EXPECT_EQ(marketplace_add_args("owner/repo"), (V{"plugin", "marketplace", "add", "owner/repo"}));
  EXPECT_EQ(marketplace_remove_args("m"), (V{"plugin", "marketplace", "remove", "m"}));
}

TEST(ClaudePluginArgs, ValuesThatWouldBeOptionsAreRefused) {
  auto text = [](auto f) {
    try {
      f();
    } catch (const AppError& e) {
      return std::string(e.what());
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(text([] { plugin_install_args("--plugin-dir=/tmp/x", "user"); }),
            "invalid input: 非法的插件 id:--plugin-dir=/tmp/x");
  EXPECT_EQ(text([] { plugin_install_args("a", "-y"); }), "invalid input: 非法的安装范围:-y");
  EXPECT_EQ(text([] { plugin_uninstall_args("", "user"); }), "invalid input: 非法的插件 id:");
  EXPECT_EQ(text([] { marketplace_add_args("-c"); }), "invalid input: 非法的市场来源:-c");
  EXPECT_EQ(text([] { marketplace_remove_args("--all"); }), "invalid input: 非法的市场名称:--all");
}

}  // namespace
}  // namespace tw::claude
