// Hermes' skills on a real temporary tree: the removal's refusals and the listing.
#include "drivers/hermes/skill_family.h"

#include <gtest/gtest.h>

#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::hermes {
namespace {

namespace fs = std::filesystem;
using skills::delete_skill_dir;
using skills::SkillEntry;

std::string row(const SkillEntry& e) {
  return std::string(palette::skill_scope_name(e.scope)) + ":" + e.name + ":" + (e.enabled ? "on" : "off") + ":" +
         e.plugin.value_or("-") + ":" + e.plugin_scope.value_or("-");
}

std::string delete_error(const fs::path& root, const std::string& name) {
  try {
    delete_skill_dir(root, name);
  } catch (const AppError& e) {
    return std::string(e.what());
  }
  return "deleted";
}

TEST(HermesSkill, DeleteRefusesAnythingButAFolderInTheRoot) {
  testkit::TempDir dir{"tw-skills"};
  const fs::path root = dir / "hermes" / "skills";
  testkit::write_file(root / "keep" / "SKILL.md", "k");
  testkit::write_file(root / "gone" / "SKILL.md", "g");
  testkit::write_file(root / "gone" / "sub" / "x.txt", "x");
  testkit::write_file(root / "file.md", "f");
  testkit::write_file(dir / "outside" / "SKILL.md", "o");
  fs::create_directory_symlink(dir / "outside", root / "out-link");
  fs::create_directory_symlink(root, root / "self");
  const struct {
    std::string name, error;
  } cases[] = {
      {"", "invalid input: 非法技能名"},
      {".hidden", "invalid input: 非法技能名"},
      {"a..b", "invalid input: 非法技能名"},
      {"a/b", "invalid input: 非法技能名"},
      {"a\\b", "invalid input: 非法技能名"},
      {"missing", "invalid input: 技能不存在: No such file or directory"},
      {"out-link", "invalid input: 目标不在 hermes 技能根目录内，拒绝删除"},
      {"self", "invalid input: 目标不在 hermes 技能根目录内，拒绝删除"},
      {"file.md", "invalid input: 目标不是技能目录，拒绝删除"},
  };
  for (const auto& c : cases) EXPECT_EQ(delete_error(root, c.name), c.error) << c.name;
  EXPECT_TRUE(fs::exists(dir / "outside" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(root / "file.md"));
  EXPECT_EQ(delete_error(dir / "no-root", "keep"), "invalid input: hermes 技能根目录不可读: No such file or directory");
  EXPECT_EQ(delete_error(root, "gone"), "deleted");
  EXPECT_FALSE(fs::exists(root / "gone"));
  EXPECT_TRUE(fs::exists(root / "keep" / "SKILL.md"));

  std::vector<std::string> names;
  for (const auto& e : list_skills(dir / "hermes")) names.push_back(row(e));
  EXPECT_EQ(names, (std::vector<std::string>{"user:keep:on:-:-"})) << "links are not listed";
}

}  // namespace
}  // namespace tw::hermes
