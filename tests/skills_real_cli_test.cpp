// Skills as the real Claude Code CLI runs them: the model calls the Skill tool for a skill
// switched off with set_skill_enabled and the CLI refuses it by its permission rules; once
// switched on again the same call runs the skill (its body reaches the next request). The
// CLI talks to a loopback fake of the Messages API. Skipped without tests/peers'
// node_modules (scripts/setup installs them).
#include <gtest/gtest.h>

#include "support/real_claude.h"

namespace tw::testing {
namespace {

using Json = nlohmann::json;

class SkillsRealCliTest : public RealClaudeProgramTest {};

TEST_F(SkillsRealCliTest, ADeniedSkillIsRefusedAndRunsOnceEnabled) {
  testkit::write_file(home() / ".claude" / "skills" / "tw-release-check" / "SKILL.md",
                      "---\nname: tw-release-check\ndescription: Checks a release for TarnWheel tests\n---\n\nSay TW_SKILL_BODY_MARKER.\n");

  // Everything one `claude -p` run sent the model after its first request: the tool results
  // and whatever the skill added.
  auto run = [&]() {
    auto r = claude("RUN_SKILL:tw-release-check please");
    std::string text;
    for (const auto& line : messages_requests()) text += line.value("request_text", "") + "\n";
    EXPECT_NE(text.find("toolu_fake6"), std::string::npos) << "the Skill call never came back: " << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    return text;
  };

  auto set = [&](bool enabled) {
    ok("set_skill_enabled", {{"workspaceId", nullptr}, {"name", "tw-release-check"}, {"scope", "user"}, {"enabled", enabled},
                             {"cli", "claude"}});
  };

  set(false);
  Json listed = ok("list_skills", {{"workspaceId", nullptr}, {"cli", "claude"}});
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["enabled"], false);
  std::string denied = run();
  EXPECT_NE(denied.find("Skill execution blocked by permission rules"), std::string::npos) << denied.substr(0, 4000);
  EXPECT_EQ(denied.find("TW_SKILL_BODY_MARKER"), std::string::npos) << "a denied skill ran";

  set(true);
  std::string allowed = run();
  EXPECT_EQ(allowed.find("Skill execution blocked by permission rules"), std::string::npos) << allowed.substr(0, 4000);
  EXPECT_NE(allowed.find("TW_SKILL_BODY_MARKER"), std::string::npos) << "the enabled skill did not run: " << allowed.substr(0, 4000);
}

}  // namespace
}  // namespace tw::testing
