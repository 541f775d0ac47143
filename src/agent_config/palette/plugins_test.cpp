// Plugin discovery: enabled and installed keys, version choice, plugin commands and skills
// with manifest paths that try to leave their folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "agent_config/palette/palette.h"
#include "support/testkit.h"

namespace tw::palette {
namespace {

using testkit::TempDir;
using testkit::write_file;

std::vector<std::string> names(const std::vector<PaletteEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReadEnabledPlugins, LaterFilesOverrideAndOnlyBooleansCount) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"true", {R"({"enabledPlugins":{"a@m":true}})"}, {"a@m"}},
      {"later false wins", {R"({"enabledPlugins":{"a@m":true}})", R"({"enabledPlugins":{"a@m":false}})"}, {}},
      {"later true wins", {R"({"enabledPlugins":{"a@m":false}})", R"({"enabledPlugins":{"a@m":true}})"}, {"a@m"}},
      {"text true enables nothing", {R"({"enabledPlugins":{"a@m":"true"}})"}, {}},
      {"wrong type leaves the earlier value",
       {R"({"enabledPlugins":{"a@m":true}})", R"({"enabledPlugins":{"a@m":1}})"},
       {"a@m"}},
      {"enabledPlugins an array", {R"({"enabledPlugins":["a@m"]})"}, {}},
      {"enabledPlugins a string", {R"({"enabledPlugins":"a@m"})"}, {}},
      {"broken file skipped", {R"({"enabledPlugins":{"a@m":true}})", "{not json"}, {"a@m"}},
      {"duplicated key: the last", {R"({"enabledPlugins":{"a@m":false,"a@m":true}})"}, {"a@m"}},
      {"top level an array", {R"([1])"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::vector<fs::path> paths;
    for (size_t i = 0; i < c.files.size(); ++i) {
      paths.push_back(d / ("s" + std::to_string(i) + ".json"));
      write_file(paths.back(), c.files[i]);
    }
    paths.push_back(d / "missing.json");
    EXPECT_EQ(read_enabled_plugins(paths), c.want);
  }
}

TEST(ReadInstalledPlugins, V2FirstThenV1) {
  struct Case {
    const char* name;
    std::optional<std::string> v2, v1;
    std::optional<std::set<std::string>> want;
  };
  const Case cases[] = {
      {"v2", R"({"plugins":{"a@m":{}}})", R"({"plugins":{"b@m":{}}})", std::set<std::string>{"a@m"}},
      {"v2 broken -> v1", "{", R"({"plugins":{"b@m":{}}})", std::set<std::string>{"b@m"}},
      {"v2 without plugins object -> v1", R"({"plugins":[]})", R"({"plugins":{}})", std::set<std::string>{}},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    if (c.v2) write_file(d / "installed_plugins_v2.json", *c.v2);
    if (c.v1) write_file(d / "installed_plugins.json", *c.v1);
    EXPECT_EQ(read_installed_plugins(d.path()), c.want);
  }
  EXPECT_EQ(active_plugin_set(std::nullopt, {"a@m"}), (std::set<std::string>{"a@m"}));
  EXPECT_EQ(active_plugin_set(std::set<std::string>{"b@m"}, {"a@m", "b@m"}), (std::set<std::string>{"b@m"}));
  EXPECT_EQ(active_plugin_set(std::set<std::string>{}, {"a@m"}), (std::set<std::string>{}));
}

TEST(FirstSortedSubdir, VersionChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"numeric, not text order", {"1.9.0", "1.10.0", "1.2.0"}, "1.10.0"},
      {"release above its pre-release", {"1.10.0-rc.1", "1.10.0", "1.2.0"}, "1.10.0"},
      {"pre-release below the next release only", {"1.9.0-beta", "1.8.9"}, "1.9.0-beta"},
      {"leading v loses to strict SemVer", {"v9.0.0", "1.0.0"}, "1.0.0"},
      {"leading v alone", {"v1.2.0"}, "v1.2.0"},
      {"leading zeros are not SemVer", {"01.0.0", "0.0.1"}, "0.0.1"},
      {"pre-release precedence", {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta.2", "1.0.0-beta.11"}, "1.0.0-beta.11"},
      {"numeric below alphanumeric identifiers", {"1.0.0-1", "1.0.0-a"}, "1.0.0-a"},
      {"huge numbers", {"99999999999999999999.0.0", "9.0.0"}, "99999999999999999999.0.0"},
      {"names only: descending bytes", {"dev", "main"}, "main"},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const auto& f : c.folders) fs::create_directories(d / f);
    write_file(d / "9.9.9", "a file, not a folder");
    auto got = first_sorted_subdir(d.path());
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) { EXPECT_EQ(got->filename().string(), *c.want); }
  }
  TempDir d;
  fs::create_directories(d / "1.0.0");
  fs::create_directory_symlink(d / "1.0.0", d / "2.0.0");  // a link is never chosen
  EXPECT_EQ(first_sorted_subdir(d.path())->filename(), "1.0.0");
}

TEST(SanitizeSkillName, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"Code Review", "Code-Review"}, {"a.b/c:d", "a-b-c-d"}, {"ok_-9", "ok_-9"},
               {"日本", "--"},                 {"a  b", "a--b"},         {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_skill_name(c.in), c.want);
  }
}

class PluginCacheTest : public ::testing::Test {
 protected:
  TempDir cache_, outside_;
  fs::path version(const char* market, const char* plugin, const char* v) { return cache_ / market / plugin / v; }
};

TEST_F(PluginCacheTest, CommandsOfTheNewestVersionOfActivePlugins) {
  write_file(version("mk", "toolkit", "1.9.0") / "commands" / "old.md", "");
  write_file(version("mk", "toolkit", "1.10.0") / "commands" / "review.md", "---\ndescription: R\n---\n");
  write_file(version("mk", "toolkit", "1.10.0") / "commands" / "sub" / "x.md", "");
  write_file(version("mk", "off", "1.0.0") / "commands" / "hidden.md", "");
  write_file(version("other", "toolkit", "2.0.0") / "commands" / "review.md", "");

  auto all = scan_plugin_commands(cache_.path(), std::nullopt);
  EXPECT_EQ(names(all), (std::vector<std::string>{"off:hidden", "toolkit:review", "toolkit:review", "toolkit:sub/x"}));
  auto active = scan_plugin_commands(cache_.path(), std::set<std::string>{"toolkit@mk"});
  ASSERT_EQ(names(active), (std::vector<std::string>{"toolkit:review", "toolkit:sub/x"}));
  for (const auto& e : active) {
    EXPECT_EQ(e.source, PaletteSource::kPlugin);
    EXPECT_EQ(e.plugin, "toolkit");
    if (e.name == "toolkit:review") {
      EXPECT_EQ(e.id, "plugin:toolkit:review");
      EXPECT_EQ(e.description, "R");
    }
  }
  EXPECT_TRUE(scan_plugin_commands(cache_ / "missing", std::nullopt).empty());
}

TEST_F(PluginCacheTest, SkillsFromSkillsFolderAndConfinedManifestPaths) {
  const fs::path kManifest = fs::path(".claude-plugin") / "plugin.json";
  const fs::path v = version("mk", "tk", "1.0.0");
  write_file(v / "skills" / "lint" / "SKILL.md", "---\ndescription: lint it\n---\n");
  write_file(v / "skills" / ".hidden" / "SKILL.md", "");
  write_file(v / "extra" / "SKILL.md", "---\nname: \"Code Review\"\ndescription: 'q'\n---\n");
  write_file(v / "more" / "b" / "SKILL.md", "");
  write_file(v / "more" / "a" / "SKILL.md", "");
  write_file(v / "noname" / "SKILL.md", "---\nname:   \n---\n");
  write_file(outside_ / "evil" / "SKILL.md", "");
  fs::create_directory_symlink(outside_ / "evil", v / "linked");
  const std::string out_rel = "../../../../" + outside_.path().filename().string() + "/evil";
  const std::string manifest = R"({"skills":["skills/lint","./extra","more","noname",")" + out_rel + R"(",")" +
                               (outside_ / "evil").string() + R"(","linked",42,"missing"]})";
  write_file(v / kManifest, manifest);

  auto got = scan_plugin_skills(cache_.path(), std::nullopt, kManifest);
  EXPECT_EQ(names(got), (std::vector<std::string>{"tk:Code-Review", "tk:a", "tk:b", "tk:lint", "tk:noname"}));
  for (const auto& e : got) {
    EXPECT_EQ(e.skill_scope, SkillScope::kPlugin);
    EXPECT_EQ(e.source, PaletteSource::kSkill);
    EXPECT_EQ(e.id, "skill:" + e.name);
    EXPECT_EQ(e.plugin, "tk");
    // The description as YAML reads it, its quotes undone.
    if (e.name == "tk:Code-Review") { EXPECT_EQ(e.description, "q"); }
  }
  // A manifest that is a single text.
  write_file(v / kManifest, R"({"skills":"./extra"})");
  EXPECT_EQ(names(scan_plugin_skills(cache_.path(), std::nullopt, kManifest)),
            (std::vector<std::string>{"tk:Code-Review", "tk:lint"}));
  EXPECT_TRUE(scan_plugin_skills(cache_.path(), std::set<std::string>{"other@mk"}, kManifest).empty());
}

}  // namespace
}  // namespace tw::palette
