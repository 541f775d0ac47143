#include <gtest/gtest.h>

#include "base/core/core.h"
#include "drivers/kimi/kimi.h"
#include "support/testkit.h"

namespace tw::kimi {
namespace {

using testkit::TempDir;
using testkit::write_file;

// The answer of read_kimi_plugin_manifest as one text: "none", "ok <name> <version>" or
// the error text (the file path replaced by FILE).
std::string outcome(const fs::path& root) {
  try {
    auto m = read_kimi_plugin_manifest(root);
    if (!m) return "none";
    return "ok " + m->name + " " + m->version;
  } catch (const std::exception& e) {
    std::string t = e.what();
    for (const auto& f : {(root / "kimi.plugin.json").string(), (root / ".kimi-plugin" / "plugin.json").string()})
      if (auto p = t.find(f); p != std::string::npos) t.replace(p, f.size(), "FILE");
    return t;
  }
}

TEST(KimiManifest, ReadingAndValidationTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // prefix of outcome()
  };
  const std::string n65(65, 'a');
  const std::string n64(64, 'a');
  const Case cases[] = {
      {"minimal", R"({"name":"a","version":"1"})", "ok a 1"},
      {"64 letters", R"({"name":")" + n64 + R"(","version":"1"})", "ok " + n64},
      {"65 letters", R"({"name":")" + n65 + R"(","version":"1"})", "invalid input: manifest name too long (max 64 chars, got 65)"},
      {"chinese name is bytes", R"({"name":"插件插件插件插件插件插件插件插件插件插件插件","version":"1"})",
       "invalid input: manifest name too long (max 64 chars, got 66)"},
      {"uppercase first", R"({"name":"Abc","version":"1"})", "invalid input: manifest name must start with alphanumeric, got 'A'"},
      {"dash first", R"({"name":"-a","version":"1"})", "invalid input: manifest name must start with alphanumeric, got '-'"},
      {"multibyte first", R"({"name":"é","version":"1"})", "invalid input: manifest name must start with alphanumeric, got 'é'"},
      {"dot inside", R"({"name":"a.b","version":"1"})",
       "invalid input: manifest name contains invalid character '.' (allowed: a-z, 0-9, -, _)"},
      {"blank inside", R"({"name":"a b","version":"1"})",
       "invalid input: manifest name contains invalid character ' ' (allowed: a-z, 0-9, -, _)"},
      {"empty name", R"({"name":"","version":"1"})", "invalid input: manifest name is required"},
      {"missing name", R"({"version":"1"})", "invalid input: parse FILE failed: missing field `name`"},
      {"null name", R"({"name":null,"version":"1"})", "invalid input: parse FILE failed: invalid type: null"},
      {"empty version", R"({"name":"a","version":""})", "invalid input: manifest version is required"},
      {"blank version", R"({"name":"a","version":" "})", "ok a  "},
      {"duplicate key", R"({"name":"a","version":"1","name":"b"})", "invalid input: parse FILE failed: duplicate field `name`"},
      {"keywords as text", R"({"name":"a","version":"1","keywords":"x"})", "invalid input: parse FILE failed: invalid type"},
      {"hooks as object", R"({"name":"a","version":"1","hooks":{}})", "invalid input: parse FILE failed: invalid type"},
      {"mcp as list", R"({"name":"a","version":"1","mcp_servers":[]})", "invalid input: parse FILE failed: invalid type"},
      {"interface null", R"({"name":"a","version":"1","interface":null})", "ok a 1"},
      {"interface extra keys", R"({"name":"a","version":"1","interface":{"x":1,"display_name":"A"}})", "ok a 1"},
      {"session_start without skill", R"({"name":"a","version":"1","session_start":{}})",
       "invalid input: parse FILE failed: missing field `skill`"},
      {"skills ./", R"({"name":"a","version":"1","skills":"./"})", "ok a 1"},
      {"skills plain", R"({"name":"a","version":"1","skills":"skills"})",
       "invalid input: plugin path must be ./ prefixed relative path, got 'skills'"},
      {"skills absolute", R"({"name":"a","version":"1","skills":["./a","/etc"]})",
       "invalid input: plugin path must be ./ prefixed relative path, got '/etc'"},
      {"skills dot", R"({"name":"a","version":"1","skills":"."})",
       "invalid input: plugin path must be ./ prefixed relative path, got '.'"},
      {"skills empty list", R"({"name":"a","version":"1","skills":[]})", "ok a 1"},
      {"skills object", R"({"name":"a","version":"1","skills":{"x":1}})", "ok a 1"},
      {"skills before commands", R"({"name":"a","version":"1","commands":"c","skills":"s"})",
       "invalid input: plugin path must be ./ prefixed relative path, got 's'"},
      {"array form", R"(["a","1",null,["k"]])", "ok a 1"},
      {"array form one element", R"(["a"])",
       "invalid input: parse FILE failed: invalid length 1, expected struct KimiPluginManifest with 14 elements"},
      {"array form 15 elements",
       R"(["a","1",null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid input: parse FILE failed: "},
      {"byte order mark", "\xEF\xBB\xBF{\"name\":\"a\",\"version\":\"1\"}", "invalid input: parse FILE failed:"},
      {"trailing text", R"({"name":"a","version":"1"} x)", "invalid input: parse FILE failed: trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "kimi.plugin.json", c.text);
    std::string got = outcome(dir.path());
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
  }
}

TEST(KimiManifest, CandidateFiles) {
  const std::string good = R"({"name":"second","version":"2"})";
  {
    SCOPED_TRACE("neither file");
    TempDir dir;
    EXPECT_EQ(outcome(dir.path()), "none");
  }
  {
    SCOPED_TRACE("invalid first file does not fall back");
    TempDir dir;
    write_file(dir / "kimi.plugin.json", "{");
    write_file(dir / ".kimi-plugin" / "plugin.json", good);
    EXPECT_EQ(outcome(dir.path()).substr(0, 32), "invalid input: parse FILE failed");
  }
  {
    SCOPED_TRACE("a folder named like the first file is passed over");
    TempDir dir;
    fs::create_directories(dir / "kimi.plugin.json");
    write_file(dir / ".kimi-plugin" / "plugin.json", good);
    EXPECT_EQ(outcome(dir.path()), "ok second 2");
  }
  {
    SCOPED_TRACE("not UTF-8");
    TempDir dir;
    write_file(dir / "kimi.plugin.json", "{\"name\":\"\xff\"}");
    EXPECT_EQ(outcome(dir.path()).substr(0, 25), "io error: read FILE: stre");
  }
}

}  // namespace
}  // namespace tw::kimi
