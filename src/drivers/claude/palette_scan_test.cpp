// The Claude Code and Qoder palette scan: section priority and the whole palette of
// fixture homes and projects.
#include "drivers/claude/palette_scan.h"

#include <gtest/gtest.h>

#include <map>

#include "agent_config/palette/palette_test_util.h"
#include "support/testkit.h"

namespace tw::claude {
namespace {

using namespace palette;
using testkit::TempDir;
using testkit::write_file;
using test_util::by_name;

class PaletteScanTest : public ::testing::Test {
 protected:
  TempDir home_, project_;
  fs::path user(const char* rel) { return home_ / ".claude" / rel; }
  fs::path proj(const char* rel) { return project_ / ".claude" / rel; }
};

TEST_F(PaletteScanTest, SectionsAndTheirPriorities) {
  write_file(user("commands/deploy.md"), "---\ndescription: user deploy\n---\n");
  write_file(proj("commands/deploy.md"), "---\ndescription: project deploy\n---\n");
  write_file(user("commands/compact.md"), "---\ndescription: my compact\n---\n");
  write_file(user("commands/ship.md"), "");
  write_file(user("workflows/ship-flow.js"), "export const meta = { name: 'ship', description: 'wf' }");
  write_file(user("workflows/only-wf.js"), "");
  write_file(proj("workflows/pw.js"), "");
  write_file(user("skills/lint/SKILL.md"), "---\ndescription: user lint\n---\n");
  write_file(proj("skills/lint/SKILL.md"), "---\ndescription: project lint\n---\n");
  write_file(user("skills/group/nested/SKILL.md"), "");

  auto m = by_name(scan_palette(project_.path(), ClaudeFamily::kClaude, home_.path()));
  EXPECT_EQ(m["deploy"].id, "project:deploy");
  EXPECT_EQ(m["deploy"].description, "project deploy");
  EXPECT_EQ(m["compact"].source, PaletteSource::kUser);
  EXPECT_EQ(m["compact"].description, "my compact");
  EXPECT_EQ(m["ship"].id, "user:ship");  // the command, listed before the workflow
  EXPECT_EQ(m["only-wf"].id, "workflow:user:only-wf");
  EXPECT_EQ(m["pw"].id, "workflow:project:pw");
  EXPECT_EQ(m["lint"].skill_scope, SkillScope::kWorkspace);
  EXPECT_EQ(m["lint"].description, "project lint");
  EXPECT_FALSE(m.contains("nested"));  // one level deep for Claude Code
  EXPECT_EQ(m["init"].source, PaletteSource::kBuiltin);
  EXPECT_FALSE(m.contains("quest"));

  auto q = by_name(scan_palette(project_.path(), ClaudeFamily::kQoder, home_.path()));
  EXPECT_TRUE(q.contains("quest"));
  EXPECT_FALSE(q.contains("deploy"));  // Qoder reads .qoder, not .claude
  write_file(home_ / ".qoder" / "skills" / "group" / "nested" / "SKILL.md", "");
  q = by_name(scan_palette(project_.path(), ClaudeFamily::kQoder, home_.path()));
  EXPECT_TRUE(q.contains("nested"));  // recursive for Qoder
}

TEST_F(PaletteScanTest, WithoutAHomeOnlyProjectAndBuiltins) {
  write_file(proj("commands/p.md"), "");
  write_file(user("commands/u.md"), "");
  auto list = scan_palette(project_.path(), ClaudeFamily::kClaude, std::nullopt);
  auto m = by_name(list);
  EXPECT_TRUE(m.contains("p"));
  EXPECT_FALSE(m.contains("u"));
  EXPECT_EQ(list.size(), 21u);  // p and the twenty built-in rows
  for (const auto& e : list) EXPECT_NE(e.source, PaletteSource::kPlugin);
}

}  // namespace
}  // namespace tw::claude
