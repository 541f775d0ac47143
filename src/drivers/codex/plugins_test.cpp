#include <gtest/gtest.h>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/codex/codex.h"
#include "support/testkit.h"

namespace tw::codex {
namespace {

using config_files::TomlDocument;

TEST(CodexPluginList, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<CodexMarketplaceRef> refs;
  };
  const Case cases[] = {
      {"backquotes and extended prefix",
       "Marketplace `openai-curated`\r\n  Path: \\\\?\\C:\\m\\.agents\\plugins\\marketplace.json\r\n",
       {{"openai-curated", "C:\\m\\.agents\\plugins\\marketplace.json"}}},
      {"two names in a row: only the second pairs", "Marketplace a\nMarketplace `b`\nPath: /x/y/z/m.json\n",
       {{"b", "/x/y/z/m.json"}}},
      {"stray lines and a path without a name",
       "Installed plugins:\nPath: /nowhere\n  - tools@mk (enabled)\nMarketplace  `mk` \n\nnoise\n  Path:   /r/.agents/plugins/marketplace.json  ",
       {{"mk", "/r/.agents/plugins/marketplace.json"}}},
      {"prefix only", "Marketplace m\nPath: \\\\?\\\n", {{"m", ""}}},
      {"name never followed by a path", "Marketplace m\nMarketplaces: 1\n", {}},
      {"bare path lines, as the pinned CLI prints them",
       "Marketplace `mk`\n/srv/mk/.agents/plugins/marketplace.json\n\nPLUGIN STATUS\ntools@mk  installed  /srv/x\n"
       "Marketplace `w`\n\\\\?\\C:\\w\\m.json\nMarketplace `v`\nrelative/m.json\n",
       {{"mk", "/srv/mk/.agents/plugins/marketplace.json"}, {"w", "C:\\w\\m.json"}}},
      {"no space after Marketplace", "Marketplace\nMarketplace:x\nPath: /a\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_codex_plugin_list(c.text), c.refs);
  }
  EXPECT_EQ(codex_marketplace_root("/home/u/mk/.agents/plugins/marketplace.json"), fs::path("/home/u/mk"));
  EXPECT_EQ(codex_marketplace_root("a/b/c/m.json"), fs::path("a"));
  EXPECT_EQ(codex_marketplace_root("b/c/m.json"), std::nullopt);
}

TEST(CodexPluginCache, VersionChoice) {
  testkit::TempDir dir("tw-codex-cache");
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"semantic, not textual", {"1.9.0", "1.10.0"}, "1.10.0"},
      {"release above its pre-release", {"1.0.0", "1.0.0-beta.2"}, "1.0.0"},
      {"numeric pre-release parts by value", {"1.0.0-rc.9", "1.0.0-rc.10"}, "1.0.0-rc.10"},
      {"versions before other names", {"zzz", "latest", "0.0.1"}, "0.0.1"},
      {"prefixed names are not versions", {"v2.0.0", "1.0.0"}, "1.0.0"},
      {"other names in descending order", {"abc", "abd", "ab"}, "abd"},
      {"leading zeros are not versions", {"01.0.0", "0.1.0"}, "0.1.0"},
      {"no folders", {}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path home = dir / std::to_string(n++);
    fs::path base = home / "plugins" / "cache" / "mk" / "tools";
    fs::create_directories(base);
    testkit::write_file(base / "9.9.9", "a file, not a version folder");
    for (const auto& f : c.folders) fs::create_directories(base / f);
    auto got = codex_plugin_cache_dir(home, "mk", "tools");
    ASSERT_EQ(got.has_value(), c.version.has_value());
    if (got) {
      EXPECT_EQ(got->version, *c.version);
      EXPECT_EQ(got->path, base / *c.version);
      EXPECT_EQ(first_sorted_subdir(base), base / *c.version);
    }
  }
  EXPECT_EQ(codex_plugin_cache_dir(dir / "0", "..", "tools"), std::nullopt);
}

TEST(CodexPluginManifest, Fields) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<CodexPluginManifest> manifest;
  };
  const Case cases[] = {
      {"short description empty: top-level description",
       R"({"version":"1.0.0","description":"top","interface":{"shortDescription":"","displayName":"T","category":"dev"},"hooks":null,"skills":[]})",
       CodexPluginManifest{"1.0.0", "T", "top", "dev", {"skill"}}},
      {"all components in order", R"({"hooks":{},"apps":1,"mcpServers":"x","skills":"s","interface":{"shortDescription":"s"}})",
       CodexPluginManifest{"", "", "s", "", {"skill", "mcp", "app", "hook"}}},
      {"wrong types count as absent", R"({"version":1,"interface":[{"displayName":"x"}],"description":null})",
       CodexPluginManifest{}},
      {"duplicate keys: the last wins", R"({"version":"1","version":"2"})", CodexPluginManifest{"2", "", "", "", {}}},
      {"not JSON", "{", std::nullopt},
      {"not an object", "[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_codex_plugin_manifest(c.text), c.manifest);
  }
  EXPECT_EQ(read_codex_marketplace("not json"), CodexMarketplace{});
  EXPECT_EQ(read_codex_marketplace(R"({"interface":{"displayName":"M"},"plugins":[{"name":"a","source":{"path":"./p"},"category":"c"},{"name":1},"x",{"name":"b","source":"./q"}]})"),
            (CodexMarketplace{"M", {{"a", "./p", "c"}, {"b", "", ""}}}));
}

// A Codex home with one marketplace checkout and two recorded plugins.
struct PluginFixture {
  testkit::TempDir dir{"tw-codex-plugins"};
  fs::path home = dir / "home";
  fs::path market = dir / "checkout";
  std::string list_text;

  PluginFixture() {
    testkit::write_file(market / ".agents" / "plugins" / "marketplace.json", R"({
      "interface": {"displayName": "My Market"},
      "plugins": [
        {"name": "tools", "source": {"path": "./plugins/tools"}, "category": "dev"},
        {"name": "lint", "source": {"path": "./plugins/lint"}, "category": "qa"},
        {"name": "extra", "source": {"path": "./plugins/extra"}, "category": "misc"},
        {"name": "escape", "source": {"path": "../../outside"}}
      ]})");
    testkit::write_file(market / "plugins" / "extra" / ".codex-plugin" / "plugin.json",
                        R"({"interface":{"displayName":"Extra","shortDescription":"more","category":"fun"}})");
    testkit::write_file(dir / "outside" / ".codex-plugin" / "plugin.json", R"({"description":"must not be read"})");
    for (const char* v : {"1.9.0", "1.10.0"}) {
      fs::path version = home / "plugins" / "cache" / "mk" / "tools" / v;
      testkit::write_file(version / ".codex-plugin" / "plugin.json",
                          std::string(R"({"version":")") + v + R"(","description":"top","interface":{"shortDescription":"","displayName":"Tools )" + v +
                              R"("},"hooks":null,"skills":"skills"})");
      testkit::write_file(version / "skills" / ("s" + std::string(v)) / "SKILL.md", "---\nname: check\n---\n");
    }
    list_text = "Marketplace `mk`\nPath: \\\\?\\" + (market / ".agents" / "plugins" / "marketplace.json").string() +
                "\nMarketplace `gone`\nPath: /no/such/place/marketplace.json\n";
  }
};

TEST(CodexPlugins, ListInstalledAndAvailable) {
  PluginFixture f;
  TomlDocument config = TomlDocument::parse(R"(
[plugins]
"lint@mk" = { enabled = false }
"other@gone" = {}

[plugins."tools@mk"]
enabled = "yes"
)");
  CodexPluginLists lists = list_codex_plugins(f.list_text, config, f.home);
  ASSERT_EQ(lists.installed.size(), 2u);
  EXPECT_EQ(lists.installed[0], (PluginEntry{"tools@mk", "tools", "mk", "1.10.0", "", true, "top", {"skill"}, "Tools 1.10.0", "dev"}));
  EXPECT_EQ(lists.installed[1], (PluginEntry{"lint@mk", "lint", "mk", "", "", false, "", {}, "", "qa"}));
  ASSERT_EQ(lists.available.size(), 2u);
  EXPECT_EQ(lists.available[0], (AvailablePlugin{"extra@mk", "extra", "mk", "more", "Extra", "fun"}));
  EXPECT_EQ(lists.available[1], (AvailablePlugin{"escape@mk", "escape", "mk", "", "", ""}));
  EXPECT_EQ(plugin_entry_to_json(lists.installed[1]).dump(),
            R"({"id":"lint@mk","name":"lint","marketplace":"mk","version":"","scope":"","enabled":false,"description":"",)"
            R"("components":[],"displayName":"","category":"qa"})");
  EXPECT_EQ(available_plugin_to_json(lists.available[0]).dump(),
            R"({"pluginId":"extra@mk","name":"extra","marketplace":"mk","description":"more","displayName":"Extra","category":"fun"})");

  // `plugins` that is not a section: nothing is installed.
  auto none = list_codex_plugins(f.list_text, TomlDocument::parse("plugins = { \"tools@mk\" = {} }\n"), f.home);
  EXPECT_TRUE(none.installed.empty());
  EXPECT_EQ(none.available.size(), 4u);
}

TEST(CodexPlugins, SkillsOfTheCacheReadTheSameVersion) {
  PluginFixture f;
  auto skills = list_codex_plugin_skills(f.home);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "tools:check");
  EXPECT_NE(skills[0].origin_path.find("1.10.0"), std::string::npos);

  // A manifest naming another folder adds it; one naming a folder outside adds nothing.
  fs::path version = f.home / "plugins" / "cache" / "mk" / "tools" / "1.10.0";
  testkit::write_file(version / ".codex-plugin" / "plugin.json", R"({"skills":"./skills/"})");
  EXPECT_EQ(list_codex_plugin_skills(f.home).size(), 1u);
  testkit::write_file(version / ".codex-plugin" / "plugin.json", R"({"skills":"./more/"})");
  testkit::write_file(version / "more" / "m" / "SKILL.md", "");
  EXPECT_EQ(list_codex_plugin_skills(f.home).size(), 2u);
  testkit::write_file(version / ".codex-plugin" / "plugin.json", R"({"skills":"../1.9.0/skills"})");
  EXPECT_EQ(list_codex_plugin_skills(f.home).size(), 1u);
}

TEST(CodexPlugins, SetEnabled) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // empty: refused, unchanged
  };
  const Case cases[] = {
      {"own section", "# c\n[plugins.\"tools@mk\"]\nenabled = true # was on\nother = 1\n",
       "# c\n[plugins.\"tools@mk\"]\nenabled = false # was on\nother = 1\n"},
      {"own section without enabled", "[plugins.\"tools@mk\"]\r\n", "[plugins.\"tools@mk\"]\r\nenabled = false\r\n"},
      {"inline table", "[plugins]\n\"tools@mk\" = { enabled = true }\n", ""},
      {"no plugins", "model = \"m\"\n", ""},
      {"plugins a string", "plugins = \"x\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TomlDocument doc = TomlDocument::parse(c.before);
    try {
      set_codex_plugin_enabled(doc, "tools@mk", false);
      EXPECT_EQ(doc.to_string(), c.after);
    } catch (const AppError& e) {
      EXPECT_TRUE(c.after.empty());
      EXPECT_EQ(e.text(), "Codex 插件不存在:tools@mk");
      EXPECT_EQ(doc.to_string(), c.before);
    }
  }
  testkit::TempDir dir("tw-codex-plugin-toggle");
  testkit::write_file(dir / "config.toml", "[plugins.\"a@b\"]\n");
  set_codex_plugin_enabled_in_home(dir.path(), "a@b", true);
  EXPECT_EQ(testkit::read_file(dir / "config.toml"), "[plugins.\"a@b\"]\nenabled = true\n");
}

TEST(CodexPlugins, InstallArgsRefuseOptions) {
  EXPECT_EQ(codex_plugin_install_args("tools@mk"), (std::vector<std::string>{"plugin", "add", "tools@mk"}));
  for (const char* id : {"-h", "--config=x@mk", ""}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(codex_plugin_install_args(id), AppError);
  }
}

}  // namespace
}  // namespace tw::codex
