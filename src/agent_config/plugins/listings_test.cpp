// The Claude-family and Hermes listings and the readers beside them.
#include <gtest/gtest.h>

#include "agent_config/plugins/dependency_settings.h"
#include "agent_config/plugins/plugins.h"
#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::plugins {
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

TEST(PluginListing, ClaudeInstalledAndAvailable) {
  testkit::TempDir dir("tw-plugin-listing");
  fs::path folder = dir / "fmt";
  testkit::write_file(folder / ".claude-plugin" / "plugin.json", R"({"description":"Formats","hooks":null})");
  testkit::write_file(folder / "commands" / "fmt.md", "x");
  fs::create_directories(folder / "skills");  // empty: no "skill"
  Json out = {
      {"installed",
       {{{"id", "fmt@market@two"}, {"scope", "user"}, {"version", "1.0.0"}, {"installPath", folder.string()},
         {"enabled", true}, {"extra", 1}},
        {{"id", "bare"}},
        // A built-in without a folder, and a relative one: nothing is read for them.
        {{"id", "builtin@claude"}, {"installPath", ""}},
        {{"id", "rel@m"}, {"installPath", "fmt"}}}},
      {"available",
       {{{"pluginId", "a@m"}, {"name", "a"}, {"description", nullptr}, {"marketplaceName", "m"}},
        {{"pluginId", "b@m"}, {"description", "B"}}}}};
  auto listing = claude_plugin_listing(out.dump());
  EXPECT_EQ(listing.dump(),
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

TEST(PluginListing, ClaudeOutputThatIsNotTheDocument) {
  struct Case {
    std::string output, error;
  } cases[] = {
      {"", "internal: parse plugin list: EOF while parsing a value at line 1 column 0"},
      {"Warning: update available\n{\"installed\":[]}", "internal: parse plugin list: expected value at line 1 column 1"},
      {R"({"installed":[{"scope":"user"}]})", "internal: parse plugin list: missing field `id` at line 1 column 30"},
      {R"({"installed":[{"id":null}]})", "internal: parse plugin list: invalid type: null, expected a string at line 1 column 24"},
      {R"({"installed":[]} trailing)", "internal: parse plugin list: trailing characters at line 1 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(error_of([&] { claude_plugin_listing(c.output); }), c.error);
  }
}

TEST(PluginListing, Marketplaces) {
  std::map<std::string, std::string> dates = {{"m1", "2026-01-02T03:04:05Z"}};
  Json claude = Json::array({{{"name", "m1"}, {"source", "github"}, {"repo", "o/r"}, {"url", "https://x/y.git"}},
                             {{"name", "m2"}, {"source", "git"}, {"url", "https://x/y.git"}, {"repo", nullptr}},
                             {{"name", "m3"}, {"source", "directory"}, {"path", "/srv/m"}},
                             {{"name", "m4"}, {"source", "directory"}},
                             {{"name", "m5"}}});
  EXPECT_EQ(claude_marketplace_listing(claude.dump(), false, dates).dump(),
            R"([{"name":"m1","source":"o/r","lastUpdated":"2026-01-02T03:04:05Z","displayName":"","sourceType":null,"configured":true},)"
            R"({"name":"m2","source":"https://x/y.git","lastUpdated":null,"displayName":"","sourceType":null,"configured":true},)"
            R"({"name":"m3","source":"/srv/m","lastUpdated":null,"displayName":"","sourceType":null,"configured":true},)"
            R"({"name":"m4","source":"directory","lastUpdated":null,"displayName":"","sourceType":null,"configured":true},)"
            R"({"name":"m5","source":"","lastUpdated":null,"displayName":"","sourceType":null,"configured":true}])");
  Json qoder = Json::array({{{"name", "q1"}, {"source", {{"source", "github"}, {"repo", "o/q"}}}}, {{"name", "q2"}}});
  EXPECT_EQ(claude_marketplace_listing(qoder.dump(), true, {}).dump(),
            R"([{"name":"q1","source":"o/q","lastUpdated":null,"displayName":"","sourceType":null,"configured":true},)"
            R"({"name":"q2","source":"","lastUpdated":null,"displayName":"","sourceType":null,"configured":true}])");
  EXPECT_EQ(error_of([&] { claude_marketplace_listing(R"([{"source":"x"}])", false, {}); }),
            "internal: parse marketplace list: missing field `name` at line 1 column 15");
  EXPECT_EQ(error_of([&] { claude_marketplace_listing("{}", true, {}); }),
            "internal: parse qoder marketplace list: invalid type: map, expected a sequence at line 1 column 0");
}

TEST(PluginListing, KnownMarketplaces) {
  EXPECT_EQ(read_known_marketplaces(R"({"a":{"lastUpdated":"t1","x":1},"b":{"lastUpdated":5},"c":"t","d":{}})"),
            (std::map<std::string, std::string>{{"a", "t1"}}));
  EXPECT_TRUE(read_known_marketplaces("[]").empty());
  EXPECT_TRUE(read_known_marketplaces("not json").empty());
}

TEST(PluginListing, StateWordLines) {
  using E = std::optional<std::pair<std::string, bool>>;
  struct Case {
    std::string line;
    E want;
  } cases[] = {
      {"  enabled    fmt   1.2.0", E{{"fmt", true}}},
      {"not enabled lint extra", E{{"lint", false}}},
      {"disabled\tx", E{{"x", false}}},
      {"enabledfoo bar", E{{"foo", true}}},
      {"enabled", std::nullopt},
      {"disabled   ", std::nullopt},
      {"Enabled fmt", std::nullopt},
      {"name enabled", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_plugin_state_word(c.line), c.want);
  }
  EXPECT_EQ(parse_plugin_list_text("enabled a\r\nheader\nnot enabled b\n\ndisabled c"),
            (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", false}, {"c", false}}));
}

TEST(PluginListing, Hermes) {
  EXPECT_EQ(hermes_plugin_listing(R"([{"name":"a","status":"enabled"},{"name":"b","status":"Enabled"}])").dump(),
            R"({"installed":[)"
            R"({"id":"a","name":"a","marketplace":"hermes","version":"","scope":"","enabled":true,"description":"","components":[],"displayName":"","category":""},)"
            R"({"id":"b","name":"b","marketplace":"hermes","version":"","scope":"","enabled":false,"description":"","components":[],"displayName":"","category":""}],)"
            R"("available":[]})");
  // Not the JSON form: the text form, which may give nothing.
  auto text = hermes_plugin_listing("Plugins:\n  enabled  web  0.1\n  not enabled mail\n");
  EXPECT_EQ(text["installed"].size(), 2u);
  EXPECT_EQ(text["installed"][1]["id"], "mail");
  EXPECT_EQ(text["installed"][1]["enabled"], false);
  EXPECT_EQ(hermes_plugin_listing(R"([{"name":"a"}])")["installed"].size(), 0u);
  EXPECT_EQ(hermes_plugin_listing("").dump(), R"({"installed":[],"available":[]})");
  EXPECT_EQ(hermes_plugin_listing("nothing here").dump(), R"({"installed":[],"available":[]})");
}

TEST(PluginListing, FolderReaders) {
  testkit::TempDir dir("tw-plugin-folder");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> components;
    std::string description;
  } cases[] = {
      {"empty-skills", {{"skills/.keep", ""}, {"commands/a.md", "x"}}, {"command"}, ""},
      {"all", {{"skills/s/SKILL.md", ""}, {"commands/c.md", ""}, {"agents/a.md", ""}, {"hooks/hooks.json", "{}"}},
       {"skill", "command", "agent", "hook"}, ""},
      {"hooks-null", {{".claude-plugin/plugin.json", R"({"hooks":null,"description":"D"})"}}, {"hook"}, "D"},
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

TEST(PluginListing, EnabledPluginNames) {
  Json settings = {{"enabledPlugins", {{"x@m", true}, {"x@n", false}, {"y", "true"}, {"z", true}}}};
  EXPECT_EQ(enabled_plugin_names(settings), (std::set<std::string>{"x", "z"}));
  EXPECT_TRUE(enabled_plugin_names(Json{{"enabledPlugins", Json::array()}}).empty());
  EXPECT_TRUE(enabled_plugin_names(Json()).empty());
}

TEST(DependencySettings, StoredJsonAndMirror) {
  EXPECT_EQ(install_source_from_json(R"({"mode":"githubMirror","mirrorPrefix":" https://m.example "})"),
            (InstallSource{InstallSource::Mode::kGithubMirror, " https://m.example "}));
  EXPECT_EQ(install_source_from_json(R"({"mode":"weird"})"), InstallSource{});
  EXPECT_EQ(install_source_from_json("not json"), InstallSource{});
  EXPECT_EQ(dependency_proxy_from_json(R"({"mode":"custom","url":"http://p:1"})"),
            (DependencyProxy{DependencyProxy::Mode::kCustom, "http://p:1"}));
  EXPECT_EQ(dependency_proxy_from_json(R"({"mode":"direct"})").mode, DependencyProxy::Mode::kDirect);
  EXPECT_EQ(dependency_proxy_from_json("[]"), DependencyProxy{});
  EXPECT_EQ(normalize_mirror_prefix(std::string(" https://m.example ")), "https://m.example/");
  EXPECT_EQ(normalize_mirror_prefix(std::string("https://m/")), "https://m/");
  EXPECT_EQ(normalize_mirror_prefix(std::string("  ")), std::nullopt);
  EXPECT_EQ(normalize_mirror_prefix(std::nullopt), std::nullopt);
  EXPECT_EQ(default_mirror_prefix(std::nullopt), std::string(kDefaultMirrorPrefix));
  EXPECT_EQ(default_mirror_prefix(std::string("file:///m/")), "file:///m/");
}

}  // namespace
}  // namespace tw::plugins
