#include "agent_config/palette/skill_entry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tw::helpers {
namespace {

TEST(SkillPaletteEntry, NullKindAndUnescapedId) {
  auto e = build_skill_palette_entry({"code review", "Reviews", "/s/\xff/SKILL.md", SkillScope::kWorkspace});
  EXPECT_EQ(e["id"], "skill:code review");
  EXPECT_EQ(e["source"], "skill");
  EXPECT_TRUE(e["kind"].is_null());
  EXPECT_TRUE(e["plugin"].is_null());
  EXPECT_TRUE(e["argHint"].is_null());
  EXPECT_EQ(e["skillScope"], "workspace");
  EXPECT_EQ(e["originPath"], "/s/\xef\xbf\xbd/SKILL.md");
}

}  // namespace
}  // namespace tw::helpers
