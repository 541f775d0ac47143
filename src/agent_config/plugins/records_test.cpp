#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_config/plugins/plugins.h"

namespace tw::plugins {
namespace {

// The reader's text without its position, or "" when the reading succeeds.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const json::Error& e) {
    return e.message();
  }
  return "";
}

TEST(PluginRecords, MarketplaceDocumentTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
    MarketplaceSource read;
  };
  const std::vector<Case> cases = {
      {"name only", R"({"name": "m"})", "", {"m", "", {}}},
      {"null url", R"({"name": "m", "url": null})", "invalid type: null, expected a string", {}},
      {"null plugins", R"({"name": "m", "plugins": null})", "invalid type: null, expected a sequence", {}},
      {"plugins an object", R"({"name": "m", "plugins": {}})", "invalid type: map, expected a sequence", {}},
      {"missing name", R"({"url": "u"})", "missing field `name`", {}},
      {"duplicate name", R"({"name": "a", "name": "b"})", "duplicate field `name`", {}},
      {"duplicate after null", R"({"url": null, "url": "u", "name": "a"})", "invalid type: null, expected a string", {}},
      {"unknown keys skipped, twice too", R"({"x": 1, "x": [2], "Name": 3, "name": "m"})", "", {"m", "", {}}},
      {"array form", R"(["m"])", "", {"m", "", {}}},
      {"empty array", "[]", "invalid length 0, expected struct MarketplaceSource with 3 elements", {}},
      {"a string", R"("m")", "invalid type: string \"m\", expected struct MarketplaceSource", {}},
      {"null", "null", "invalid type: null, expected struct MarketplaceSource", {}},
      {"plugin with null display name",
       R"({"name": "m", "url": "u", "plugins": [{"id": "p", "source": "s", "display_name": null}]})", "",
       {"m", "u", {{"p", std::nullopt, "s"}}}},
      {"plugin without id, source checked later", R"({"name": "m", "plugins": [{"display_name": "x"}]})",
       "missing field `id`", {}},
      {"plugin without source", R"({"name": "m", "plugins": [{"id": "p"}]})", "missing field `source`", {}},
      {"plugin array form too short", R"({"name": "m", "plugins": [["p"]]})",
       "invalid length 2, expected struct MarketplacePlugin with 3 elements", {}},
      {"plugin array form", R"({"name": "m", "plugins": [["p", null, "s"], {"id": "q", "source": "t", "display_name": "Q"}]})",
       "", {"m", "", {{"p", std::nullopt, "s"}, {"q", "Q", "t"}}}},
      {"plugin array too long", R"({"name": "m", "plugins": [["p", null, "s", 1]]})", "trailing characters", {}},
      {"plugin array trailing comma", R"({"name": "m", "plugins": [["p", null, "s",]]})", "trailing comma", {}},
      {"white space around", " \n{\"name\": \"m\"}\r\n\t", "", {"m", "", {}}},
      {"second object", R"({"name": "m"} {"name": "n"})", "trailing characters", {}},
      {"not JSON", R"({"name": )", "EOF while parsing a value", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarketplaceSource got;
    EXPECT_EQ(error_of([&] { got = read_marketplace_source(c.text); }), c.error);
    if (c.error.empty()) { EXPECT_EQ(got, c.read); }
  }
  try {
    read_marketplace_source("{\n  \"name\": \"m\",\n  \"url\": null\n}");
    ADD_FAILURE();
  } catch (const json::Error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid type: null, expected a string at line 3 column 13");
  }
}

TEST(PluginRecords, ManifestMembers) {
  auto interface_of = [](std::string text) { return read_plugin_interface(json::parse(text)); };
  auto session_of = [](std::string text) { return read_session_start(json::parse(text)); };
  struct Case {
    const char* name;
    std::function<void()> read;
    std::string error;
  };
  PluginInterface got;
  const std::vector<Case> cases = {
      {"interface key in another case is skipped", [&] { got = interface_of(R"({"displayName": "X"})"); }, ""},
      {"interface duplicate after null", [&] { interface_of(R"({"display_name": null, "display_name": "x"})"); },
       "duplicate field `display_name`"},
      {"interface as a string", [&] { interface_of(R"("x")"); }, "invalid type: string \"x\", expected struct PluginInterface"},
      {"interface six elements", [&] { interface_of(R"([null, null, null, null, null, null])"); }, "trailing characters"},
      {"interface number member", [&] { interface_of(R"({"website_url": 1})"); }, "invalid type: integer `1`, expected a string"},
      {"session start empty", [&] { session_of("{}"); }, "missing field `skill`"},
      {"session start null skill", [&] { session_of(R"({"skill": null})"); }, "invalid type: null, expected a string"},
      {"session start array", [&] { session_of("[]"); }, "invalid length 0, expected struct SessionStart with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.read), c.error);
  }
  EXPECT_EQ(interface_of(R"({"displayName": "X"})"), PluginInterface{});
  EXPECT_EQ(interface_of(R"([null, "s"])"), (PluginInterface{std::nullopt, "s", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(interface_of("[]"), PluginInterface{});
  EXPECT_EQ(interface_of(R"({"display_name": ""})").display_name, "");
  EXPECT_EQ(session_of(R"({"skill": "s", "other": [1, {"a": 2}]})").skill, "s");

  struct PathCase {
    const char* text;
    OneOrManyPaths read;
  };
  const PathCase paths[] = {
      {R"("a")", std::string("a")},
      {"[]", std::vector<std::string>{}},
      {R"(["a", "b"])", std::vector<std::string>{"a", "b"}},
      {R"(["a", 1])", Json::parse(R"(["a", 1])")},
      {"3", Json(3)},
      {"true", Json(true)},
      {R"({"path": "a"})", Json::parse(R"({"path": "a"})")},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(read_one_or_many_paths(json::parse(p.text)), p.read);
  }
}

}  // namespace
}  // namespace tw::plugins
