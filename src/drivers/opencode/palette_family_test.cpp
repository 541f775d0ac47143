// OpenCode's palette through the palette service: its commands, then the enabled skills
// whose names no command took.
#include "drivers/opencode/palette_family.h"

#include <gtest/gtest.h>

#include <map>

#include "agent_config/palette/palette_test_util.h"
#include "platform/folders.h"
#include "support/testkit.h"

namespace tw::opencode {
namespace {

using namespace palette;
using test_util::entry_names;
using testkit::TempDir;
using testkit::write_file;

TEST(OpencodePalette, CommandsThenEnabledUnseenSkills) {
  TempDir home, config;
  PaletteState state;
  state.sources.home_dir = [&]() -> std::optional<fs::path> { return home.path(); };
  test_util::PaletteRunner runner;
  write_file(config / "opencode" / "commands" / "deploy.md", "");
  SkillSource skills = [](const fs::path&, const fs::path&, const std::optional<fs::path>&) {
    return std::vector<SkillRecord>{{"deploy", "d", "/s/deploy/SKILL.md", std::nullopt, SkillScope::kUser, true},
                                    {"off", "", "/s/off/SKILL.md", std::nullopt, SkillScope::kUser, false},
                                    {"twice", "first", "/s/1/SKILL.md", std::nullopt, SkillScope::kWorkspace, true},
                                    {"twice", "second", "/s/2/SKILL.md", std::nullopt, SkillScope::kUser, true}};
  };
  state.sources.families[store::CliKind::kOpencode] =
      make_palette([&]() -> std::optional<fs::path> { return config.path(); }, skills);
  PaletteRequest r;
  r.cli = store::CliKind::kOpencode;
  auto got = runner.run(state, r);
  ASSERT_EQ(entry_names(got), (std::vector<std::string>{"deploy", "twice"}));
  EXPECT_EQ(got[0].source, PaletteSource::kUser);
  EXPECT_EQ(got[1].description, "first");
  EXPECT_EQ(got[1].skill_scope, SkillScope::kWorkspace);
  EXPECT_EQ(got[1].id, "skill:twice");
  state.sources.families[store::CliKind::kOpencode] = make_palette(nullptr, skills);
  EXPECT_TRUE(runner.run(state, r).empty());
}

TEST(ScanOpencodeCommands, WorkspaceHidesUserOfTheSameName) {
  TempDir config, ws;
  write_file(config / "opencode" / "commands" / "deploy.md", "---\ndescription: user\n---\n");
  write_file(config / "opencode" / "commands" / "only-user.md", "");
  write_file(ws / ".opencode" / "commands" / "deploy.md", "---\ndescription: ws\n---\n");
  write_file(ws / ".opencode" / "commands" / "a" / "b.md", "");
  std::map<std::string, PaletteEntry> m;
  for (const auto& e : scan_opencode_commands(config.path(), ws.path())) m[e.name] = e;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["deploy"].source, PaletteSource::kProject);
  EXPECT_EQ(m["deploy"].id, "project:deploy");
  EXPECT_EQ(m["deploy"].description, "ws");
  EXPECT_EQ(m["only-user"].id, "user:only-user");
  EXPECT_EQ(m["a/b"].id, "project:a/b");
  EXPECT_EQ(scan_opencode_commands(config.path(), std::nullopt).size(), 2u);
}

}  // namespace
}  // namespace tw::opencode
