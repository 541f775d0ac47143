// The shared plugin records' readers and the dependency settings.
#include <gtest/gtest.h>

#include "agent_config/plugins/dependency_settings.h"
#include "agent_config/plugins/plugins.h"
#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::plugins {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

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
