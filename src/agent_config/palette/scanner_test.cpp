// Workflow meta blocks, workflow folders and the priority of sections by name.
#include <gtest/gtest.h>

#include <map>

#include "agent_config/palette/palette.h"
#include "agent_config/palette/palette_test_util.h"
#include "support/testkit.h"

namespace tw::palette {
namespace {

using testkit::TempDir;
using testkit::write_file;
using test_util::by_name;

TEST(MetaStringField, Cases) {
  struct Case {
    const char* name;
    const char* text;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"double quotes", R"(name: "deploy")", "name", "deploy"},
      {"single quotes", R"(name:'deploy')", "name", "deploy"},
      {"backquotes", "name:\t`deploy`", "name", "deploy"},
      {"escaped quote", R"(name: "say \"hi\"")", "name", "say \"hi\""},
      {"backslash n is a letter n", R"(name: "a\nb")", "name", "anb"},
      {"longer identifier skipped", R"(displayName: "x", name: "y")", "name", "y"},
      {"$ and _ prefixes skipped", R"($name: "x", _name: "y", name: "z")", "name", "z"},
      {"quoted key not recognised", R"("name": "x")", "name", std::nullopt},
      {"variable value skipped, next taken", R"(name: title, other: 1, name: "two")", "name", "two"},
      {"number value", R"(name: 5)", "name", std::nullopt},
      {"unterminated string", R"(name: "open)", "name", std::nullopt},
      {"colon with nothing after", "name:", "name", std::nullopt},
      {"not followed by colon", R"(name = "x")", "name", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meta_string_field(c.text, c.key), c.want);
  }
}

TEST(ParseWorkflowMeta, Cases) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"both", "export const meta = { name: 'ship', description: \"Ships\" }", std::pair{"ship", "Ships"}},
      {"no description", "export const meta = { name: 'ship' }", std::pair{"ship", ""}},
      {"no meta block", "const meta = { name: 'ship' }", std::nullopt},
      {"name is a variable", "export const meta = { name: N, description: 'd' }", std::nullopt},
      {"keys before the block are not read", "const name = 'a';\nexport const meta = { description: 'd' }",
       std::nullopt},
      {"keys after the block are read", "export const meta = {};\nconst x = { name: 'late' }", std::pair{"late", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_workflow_meta(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->name, c.want->first);
      EXPECT_EQ(got->description, c.want->second);
    }
  }
}

TEST(ScanWorkflowDir, TopLevelScriptsOnly) {
  TempDir d;
  write_file(d / "ship.js", "export const meta = { name: 'release', description: 'Release it' }");
  write_file(d / "plain.js", "console.log(1)");
  write_file(d / "varname.js", "export const meta = { name: NAME, description: 'ignored' }");
  write_file(d / ".hidden.js", "");
  write_file(d / "upper.JS", "");
  write_file(d / "sub" / "inner.js", "");
  write_file(d / "ctl.js", "export const meta = { name: 'a\tb' }");
  auto m = by_name(scan_workflow_dir(d.path(), PaletteSource::kProject));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["release"].id, "workflow:project:release");
  EXPECT_EQ(m["release"].description, "Release it");
  EXPECT_EQ(m["release"].kind, PaletteKind::kWorkflow);
  EXPECT_EQ(m["release"].origin_path, (d / "ship.js").string());
  EXPECT_EQ(m["plain"].description, "");
  EXPECT_EQ(m["varname"].description, "");
  EXPECT_EQ(by_name(scan_workflow_dir(d.path(), PaletteSource::kUser))["plain"].id, "workflow:user:plain");
  EXPECT_TRUE(scan_workflow_dir(d / "missing", PaletteSource::kUser).empty());
}

TEST(DedupePaletteEntries, PriorityThenFirst) {
  auto e = [](PaletteSource s, const char* id) {
    PaletteEntry x;
    x.name = "n";
    x.id = id;
    x.source = s;
    return x;
  };
  using S = PaletteSource;
  struct Case {
    const char* name;
    std::vector<PaletteEntry> in;
    const char* want_id;
  };
  const Case cases[] = {
      {"project after user wins", {e(S::kUser, "u"), e(S::kProject, "p")}, "p"},
      {"user beats builtin", {e(S::kUser, "u"), e(S::kBuiltin, "b")}, "u"},
      {"builtin first, skill later wins", {e(S::kBuiltin, "b"), e(S::kSkill, "s")}, "s"},
      {"plugin and skill equal: first", {e(S::kPlugin, "pl"), e(S::kSkill, "s")}, "pl"},
      {"skill then plugin: first", {e(S::kSkill, "s"), e(S::kPlugin, "pl")}, "s"},
      {"user then user: first", {e(S::kUser, "u1"), e(S::kUser, "u2")}, "u1"},
      {"skill, user, project", {e(S::kSkill, "s"), e(S::kUser, "u"), e(S::kProject, "p")}, "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = dedupe_palette_entries(c.in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, c.want_id);
  }
  // Names compare exactly: case matters.
  auto a = e(S::kUser, "a"), b = e(S::kUser, "b");
  b.name = "N";
  EXPECT_EQ(dedupe_palette_entries({a, b}).size(), 2u);
}

}  // namespace
}  // namespace tw::palette
