// Skill folders on real temporary trees: the Claude-style listing and its switches, the
// Codex template and its name rules, and the Hermes removal's refusals.
#include <gtest/gtest.h>

#include "agent_config/skills/skills.h"
#include "base/config_files/yaml_tree.h"
#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::skills {
namespace {

using Json = nlohmann::json;

std::string skill(const std::string& description) { return "---\nname: x\ndescription: " + description + "\n---\n\nBody.\n"; }

std::string row(const SkillEntry& e) {
  return std::string(palette::skill_scope_name(e.scope)) + ":" + e.name + ":" + (e.enabled ? "on" : "off") + ":" +
         e.plugin.value_or("-") + ":" + e.plugin_scope.value_or("-");
}

struct Tree {
  testkit::TempDir dir{"tw-skills"};
  fs::path home = dir / "home";
  fs::path root = dir / "work";
  Tree() {
    testkit::write_file(home / ".claude" / "skills" / "pdf" / "SKILL.md", skill("user pdf"));
    testkit::write_file(home / ".claude" / "skills" / "deep" / "inner" / "SKILL.md", skill("nested, flat scan skips it"));
    testkit::write_file(root / ".claude" / "skills" / "pdf" / "SKILL.md", skill("workspace pdf"));
    testkit::write_file(home / ".claude" / "plugins" / "cache" / "mk" / "lint" / "1.2.0" / "skills" / "old" / "SKILL.md", skill("o"));
    testkit::write_file(home / ".claude" / "plugins" / "cache" / "mk" / "lint" / "1.10.0" / "skills" / "fmt" / "SKILL.md", skill("f"));
    // The workspace's shared settings.json deny nothing that counts; its enabledPlugins do.
    testkit::write_file(root / ".claude" / "settings.json", R"j({"permissions":{"deny":["Skill(pdf)"]},"enabledPlugins":{"lint@mk":true}})j");
  }
};

TEST(ClaudeSkills, ListingJudgesEachScopeByItsOwnFile) {
  Tree t;
  auto entries = list_claude_skills_in(t.home, t.root, false);
  std::vector<std::string> rows;
  for (const auto& e : entries) rows.push_back(row(e));
  EXPECT_EQ(rows, (std::vector<std::string>{"user:pdf:on:-:-", "workspace:pdf:on:-:-", "plugin:lint:fmt:on:lint:project"}));
  EXPECT_EQ(entries[0].id, "user|" + (t.home / ".claude" / "skills" / "pdf" / "SKILL.md").string());
  EXPECT_EQ(entries[1].id, "workspace|" + entries[1].origin_path);
  EXPECT_EQ(skill_entry_to_json(entries[0]).dump(),
            R"({"id":")" + entries[0].id + R"(","name":"pdf","description":"user pdf","scope":"user","plugin":null,"pluginScope":null,"originPath":")" +
                entries[0].origin_path + R"(","enabled":true})");

  // Off in the workspace's local file: only the workspace row; off for the user (plugin
  // skills by their whole name): only those rows.
  set_claude_skill_enabled_in(t.home, t.root, "pdf", SkillScope::kWorkspace, false, false);
  set_claude_skill_enabled_in(t.home, t.root, "lint:fmt", SkillScope::kPlugin, false, false);
  rows.clear();
  for (const auto& e : list_claude_skills_in(t.home, t.root, false)) rows.push_back(row(e));
  EXPECT_EQ(rows, (std::vector<std::string>{"user:pdf:on:-:-", "workspace:pdf:off:-:-", "plugin:lint:fmt:off:lint:project"}));
  EXPECT_EQ(Json::parse(testkit::read_file(t.home / ".claude" / "settings.json")), Json::parse(R"j({"permissions":{"deny":["Skill(lint:fmt)"]}})j"));
  EXPECT_EQ(Json::parse(testkit::read_file(t.root / ".claude" / "settings.json"))["permissions"]["deny"].size(), 1u)
      << "the shared workspace file is never written";

  // Without a workspace (an unknown id resolves to none): no workspace rows, plugins the user's.
  rows.clear();
  for (const auto& e : list_claude_skills_in(t.home, std::nullopt, false)) rows.push_back(row(e));
  EXPECT_EQ(rows, (std::vector<std::string>{"user:pdf:on:-:-", "plugin:lint:fmt:off:lint:user"}));
  EXPECT_THROW(
      try { set_claude_skill_enabled_in(t.home, std::nullopt, "pdf", SkillScope::kWorkspace, false, false); } catch (const AppError& e) {
        EXPECT_EQ(std::string(e.what()), "invalid input: workspace required for workspace skill");
        throw;
      },
      AppError);

  // A damaged user file: the listing goes on with everything on; the switch fails and
  // leaves the file as it was.
  testkit::write_file(t.home / ".claude" / "settings.json", "{not json");
  for (const auto& e : list_claude_skills_in(t.home, std::nullopt, false)) EXPECT_TRUE(e.enabled) << e.name;
  EXPECT_THROW(set_claude_skill_enabled_in(t.home, std::nullopt, "pdf", SkillScope::kUser, false, false), AppError);
  EXPECT_EQ(testkit::read_file(t.home / ".claude" / "settings.json"), "{not json");
}

TEST(ClaudeSkills, SwitchIsIdempotentAndEnablingRemovesEveryCopy) {
  testkit::TempDir dir{"tw-skills"};
  const fs::path file = dir / ".claude" / "settings.json";
  // Enabling with no file creates it holding an empty object.
  set_claude_skill_enabled_in(dir.path(), std::nullopt, "a", SkillScope::kUser, true, false);
  EXPECT_EQ(Json::parse(testkit::read_file(file)), Json::object());
  set_claude_skill_enabled_in(dir.path(), std::nullopt, "a", SkillScope::kUser, false, false);
  set_claude_skill_enabled_in(dir.path(), std::nullopt, "a", SkillScope::kUser, false, false);
  EXPECT_EQ(Json::parse(testkit::read_file(file))["permissions"]["deny"], Json::parse(R"j(["Skill(a)"])j"));
  testkit::write_file(file, R"j({"permissions":{"deny":["Skill(a)","Bash(rm)","Skill(a)"]},"model":"opus"})j");
  set_claude_skill_enabled_in(dir.path(), std::nullopt, "a", SkillScope::kUser, true, false);
  EXPECT_EQ(Json::parse(testkit::read_file(file)), Json::parse(R"j({"permissions":{"deny":["Bash(rm)"]},"model":"opus"})j"));
}

TEST(ClaudeSkills, QoderScansNestedAndTheSharedAgentsFolder) {
  testkit::TempDir dir{"tw-skills"};
  const fs::path home = dir.path();
  testkit::write_file(home / ".qoder" / "skills" / "group" / "deep" / "SKILL.md", skill("nested"));
  testkit::write_file(home / ".agents" / "skills" / "deep" / "SKILL.md", skill("shared"));
  testkit::write_file(home / ".claude" / "skills" / "claude-only" / "SKILL.md", skill("c"));
  testkit::write_file(home / ".claude" / "settings.json", R"j({"permissions":{"deny":["Skill(deep)"]}})j");
  std::vector<std::string> rows;
  for (const auto& e : list_claude_skills_in(home, std::nullopt, true)) rows.push_back(row(e) + ":" + e.description);
  EXPECT_EQ(rows, (std::vector<std::string>{"user:deep:on:-:-:nested", "user:deep:on:-:-:shared"}))
      << "Qoder judges by ~/.qoder/settings.json and lists a skill of both folders twice";
  set_claude_skill_enabled_in(home, std::nullopt, "deep", SkillScope::kUser, false, true);
  EXPECT_TRUE(fs::exists(home / ".qoder" / "settings.json"));
  for (const auto& e : list_claude_skills_in(home, std::nullopt, true)) EXPECT_FALSE(e.enabled);
}

TEST(ClaudeSkills, EnabledPluginLookup) {
  const Json a = Json::parse(R"({"enabledPlugins":{"lint@mk":false,"fmt@other":true,"x":true}})");
  const Json b = Json::parse(R"({"enabledPlugins":{"lint@mk2":true}})");
  EXPECT_TRUE(lookup_enabled_plugin("fmt", a, Json()));
  EXPECT_TRUE(lookup_enabled_plugin("lint", a, b)) << "the second file when the first does not enable it";
  EXPECT_TRUE(lookup_enabled_plugin("x", a, b));
  EXPECT_FALSE(lookup_enabled_plugin("lint", a, Json()));
  EXPECT_FALSE(lookup_enabled_plugin("fm", a, b));
  EXPECT_FALSE(lookup_enabled_plugin("lint", Json::parse(R"({"enabledPlugins":{"lint@mk":"true"}})"), Json::array()));
}

std::string codex_error(const fs::path& home, const std::string& name) {
  try {
    create_codex_skill_dir(home, name, "d");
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
    create_codex_skill_dir(dir.path(), "fine", "a \xef\xbf\xbe");
    ADD_FAILURE() << "created";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid input: 技能描述包含非法字符");
  }
  EXPECT_FALSE(fs::exists(dir / "skills" / "fine"));
  // U+00A0 is white space between words; "Ä" is lowered too.
  EXPECT_EQ(create_codex_skill_dir(dir.path(), "Über\xc2\xa0Tool", ""), (dir / "skills" / "über-tool").string());
}

TEST(CodexSkill, TemplateAndExistingFolder) {
  testkit::TempDir dir{"tw-skills"};
  std::string path = create_codex_skill_dir(dir.path(), "  PDF   Tools ", "  Reads PDFs.\r\nUse it often.  ");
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
    std::string path = create_codex_skill_dir(dir.path(), c.name, c.description);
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
  for (const auto& e : list_hermes_skills(dir / "hermes")) names.push_back(row(e));
  EXPECT_EQ(names, (std::vector<std::string>{"user:keep:on:-:-"})) << "links are not listed";
}

}  // namespace
}  // namespace tw::skills
