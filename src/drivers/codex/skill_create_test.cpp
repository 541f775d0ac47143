// A new Codex skill on a real temporary tree: the name rules, the template and values
// that need quotes to read back.
#include "drivers/codex/skill_create.h"

#include <gtest/gtest.h>

#include "base/config_files/yaml_tree.h"
#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::codex {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string codex_error(const fs::path& home, const std::string& name) {
  try {
    create_skill_dir(home, name, "d");
  } catch (const AppError& e) {
    return std::string(e.what());
  }
  return "created";
}

TEST(CodexSkill, NameRules) {
  testkit::TempDir dir{"tw-skills"};
  const struct {
    std::string name, error;
  } cases[] = {
      {"   ", "invalid input: 技能名不能为空"},
      {"a/b", "invalid input: 技能名不能包含路径分隔符"},
      {"a\\b", "invalid input: 技能名不能包含路径分隔符"},
      {"a..b", "invalid input: 技能名不能包含路径分隔符"},
      {"...", "invalid input: 技能名不能包含路径分隔符"},
      {"a:b", "invalid input: 技能名包含非法字符"},
      {"a\tb", "invalid input: 技能名包含非法字符"},
      {"a\x7f", "invalid input: 技能名包含非法字符"},
      {"a\xc2\x80" "b", "invalid input: 技能名包含非法字符"},
      {"a|b", "invalid input: 技能名包含非法字符"},
      {".hidden", "invalid input: 技能名无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_error(dir.path(), c.name), c.error) << c.name;
  EXPECT_FALSE(fs::exists(dir / "skills" / ".hidden"));
  // A description no YAML reader would take (a noncharacter) is refused before any folder
  // is made.
  try {
    create_skill_dir(dir.path(), "fine", "a \xef\xbf\xbe");
    ADD_FAILURE() << "created";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid input: 技能描述包含非法字符");
  }
  EXPECT_FALSE(fs::exists(dir / "skills" / "fine"));
  // U+00A0 is white space between words; "Ä" is lowered too.
  EXPECT_EQ(create_skill_dir(dir.path(), "Über\xc2\xa0Tool", ""), (dir / "skills" / "über-tool").string());
}

TEST(CodexSkill, TemplateAndExistingFolder) {
  testkit::TempDir dir{"tw-skills"};
  std::string path = create_skill_dir(dir.path(), "  PDF   Tools ", "  Reads PDFs.\r\nUse it often.  ");
  EXPECT_EQ(path, (dir / "skills" / "pdf-tools").string());
  EXPECT_EQ(testkit::read_file(fs::path(path) / "SKILL.md"),
            "---\nname: PDF   Tools\ndescription: Reads PDFs.  Use it often.\n---\n\n<!-- 在此编写技能正文 -->\n");
  EXPECT_EQ(codex_error(dir.path(), "pdf tools"), "invalid input: 技能「" + path + "」已存在");
  testkit::write_file(dir / "skills" / "plain", "a file");
  EXPECT_EQ(codex_error(dir.path(), "Plain"), "invalid input: 技能「" + (dir / "skills" / "plain").string() + "」已存在");
  EXPECT_EQ(testkit::read_file(dir / "skills" / "plain"), "a file");
}

TEST(CodexSkill, ValuesThatNeedQuotesReadBack) {
  testkit::TempDir dir{"tw-skills"};
  const struct {
    std::string name, description;
  } cases[] = {
      {"helper", "Use when: the user asks"},
      {"yes", "no"},
      {"# tag", "- list"},
      {"it's", "say \"hi\" and 'bye'"},
      {"null", ""},
      {"[x]", "{a}"},
      {"100", "&anchor"},
      {"bell", "a\x07 b\ttab"},
  };
  for (const auto& c : cases) {
    std::string path = create_skill_dir(dir.path(), c.name, c.description);
    std::string text = testkit::read_file(fs::path(path) / "SKILL.md");
    ASSERT_TRUE(text.starts_with("---\n") && text.ends_with("\n---\n\n<!-- 在此编写技能正文 -->\n")) << text;
    auto doc = config_files::parse_yaml(text.substr(4, text.find("\n---\n\n") - 3));
    ASSERT_TRUE(doc && doc->is_map()) << text;
    ASSERT_TRUE(doc->find("name") && doc->find("name")->is_string()) << text;
    EXPECT_EQ(doc->find("name")->text(), c.name) << text;
    ASSERT_TRUE(doc->find("description") && doc->find("description")->is_string()) << text;
    EXPECT_EQ(doc->find("description")->text(), c.description) << text;
  }
}

}  // namespace
}  // namespace tw::codex
