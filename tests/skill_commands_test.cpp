// The skill commands through the running program on a temporary HOME, every family: which
// folders each lists, which settings file each switch writes (and that the refused ones
// write nothing), a new Codex skill, and the Hermes removal with hostile names.
#include <gtest/gtest.h>

#include "support/testkit.h"
#include "support/workspace_program.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string skill_md(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n\nBody.\n";
}

class SkillCommandsTest : public WorkspaceProgramTest {
 protected:
  void SetUp() override { start({{"CODEX_HOME", ""}, {"KIMI_CODE_HOME", ""}}); }
  // "scope:name:on|off:pluginScope" per listed entry.
  std::vector<std::string> rows(const Json& workspace_id, const std::string& cli) {
    std::vector<std::string> out;
    for (const auto& e : ok("list_skills", {{"workspaceId", workspace_id}, {"cli", cli}})) {
      out.push_back(e["scope"].get<std::string>() + ":" + e["name"].get<std::string>() + ":" + (e["enabled"].get<bool>() ? "on" : "off") +
                    (e["pluginScope"].is_string() ? ":" + e["pluginScope"].get<std::string>() : ""));
    }
    return out;
  }
  Json toggle(const Json& workspace_id, const std::string& name, const std::string& scope, bool enabled, const std::string& cli) {
    return call("set_skill_enabled", {{"workspaceId", workspace_id}, {"name", name}, {"scope", scope}, {"enabled", enabled}, {"cli", cli}});
  }
  static Json file_json(const fs::path& p) { return Json::parse(testkit::read_file(p)); }
};

TEST_F(SkillCommandsTest, ClaudeStyleFamiliesListAndSwitchTheirOwnFiles) {
  const fs::path claude = home() / ".claude";
  testkit::write_file(claude / "skills" / "pdf" / "SKILL.md", skill_md("pdf", "user pdf"));
  testkit::write_file(project_ / ".claude" / "skills" / "pdf" / "SKILL.md", skill_md("pdf", "workspace pdf"));
  testkit::write_file(claude / "plugins" / "cache" / "mk" / "lint" / "1.0.0" / "skills" / "fmt" / "SKILL.md", skill_md("fmt", "f"));
  testkit::write_file(project_ / ".claude" / "settings.local.json", R"j({"enabledPlugins":{"lint@mk":true}})j");

  Json listed = ok("list_skills", {{"workspaceId", ws_id_}, {"cli", "claude"}});
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  const std::string user_md = (claude / "skills" / "pdf" / "SKILL.md").string();
  EXPECT_EQ(listed[0], (Json{{"id", "user|" + user_md}, {"name", "pdf"}, {"description", "user pdf"}, {"scope", "user"}, {"plugin", nullptr},
                             {"pluginScope", nullptr}, {"originPath", user_md}, {"enabled", true}}));
  EXPECT_EQ(listed[1]["id"], "workspace|" + (project_ / ".claude" / "skills" / "pdf" / "SKILL.md").string());
  EXPECT_EQ(listed[2]["plugin"], "lint");

  // The workspace row off: only the workspace's local file changes; the plugin row off:
  // the user's file, with the whole name.
  ok("set_skill_enabled", {{"workspaceId", ws_id_}, {"name", "pdf"}, {"scope", "workspace"}, {"enabled", false}, {"cli", "claude"}});
  ok("set_skill_enabled", {{"workspaceId", ws_id_}, {"name", "lint:fmt"}, {"scope", "plugin"}, {"enabled", false}, {"cli", "claude"}});
  EXPECT_EQ(file_json(project_ / ".claude" / "settings.local.json"),
            Json::parse(R"j({"enabledPlugins":{"lint@mk":true},"permissions":{"deny":["Skill(pdf)"]}})j"));
  EXPECT_EQ(file_json(claude / "settings.json"), Json::parse(R"j({"permissions":{"deny":["Skill(lint:fmt)"]}})j"));
  EXPECT_FALSE(fs::exists(project_ / ".claude" / "settings.json"));
  EXPECT_EQ(rows(ws_id_, "claude"), (std::vector<std::string>{"user:pdf:on", "workspace:pdf:off", "plugin:lint:fmt:off:project"}));
  // Pi sees Claude Code's folders and files.
  EXPECT_EQ(rows(ws_id_, "pi"), rows(ws_id_, "claude"));
  // An id that names no workspace is no workspace.
  EXPECT_EQ(rows(4242, "claude"), (std::vector<std::string>{"user:pdf:on", "plugin:lint:fmt:off:user"}));
  EXPECT_EQ(toggle(4242, "pdf", "workspace", false, "claude").value("err", ""), "invalid input: workspace required for workspace skill");

  // Qoder: its own folder and file, and the shared ~/.agents skills.
  testkit::write_file(home() / ".qoder" / "skills" / "group" / "deep" / "SKILL.md", skill_md("deep", "nested"));
  testkit::write_file(home() / ".agents" / "skills" / "deep" / "SKILL.md", skill_md("deep", "shared"));
  ok("set_skill_enabled", {{"workspaceId", nullptr}, {"name", "deep"}, {"scope", "user"}, {"enabled", false}, {"cli", "qoder"}});
  EXPECT_EQ(file_json(home() / ".qoder" / "settings.json"), Json::parse(R"j({"permissions":{"deny":["Skill(deep)"]}})j"));
  EXPECT_EQ(rows(ws_id_, "qoder"), (std::vector<std::string>{"user:deep:off", "user:deep:off"}));

  // dsh lists its own folders, always on, and switches in Claude Code's user file.
  testkit::write_file(project_ / ".dsh" / "skills" / "plan" / "SKILL.md", "---\nname: plan\ndescription: Plans\n---\nBody\n");
  Json dsh = ok("list_skills", {{"workspaceId", ws_id_}, {"cli", "dsh"}});
  ASSERT_EQ(dsh.size(), 2u) << dsh.dump();
  EXPECT_EQ(dsh[1]["scope"], "user") << "the shared ~/.agents skills come after the workspace's";
  EXPECT_EQ(dsh[0]["scope"], "workspace");
  EXPECT_EQ(dsh[0]["enabled"], true);
  EXPECT_EQ(dsh[0]["id"], "workspace|" + dsh[0]["originPath"].get<std::string>());
  ok("set_skill_enabled", {{"workspaceId", nullptr}, {"name", "plan"}, {"scope", "user"}, {"enabled", false}, {"cli", "dsh"}});
  EXPECT_EQ(file_json(claude / "settings.json")["permissions"]["deny"], Json::parse(R"j(["Skill(lint:fmt)","Skill(plan)"])j"));

  // A damaged user file: listing goes on, the switch fails and writes nothing.
  testkit::write_file(claude / "settings.json", "{broken");
  EXPECT_EQ(rows(nullptr, "claude"), (std::vector<std::string>{"user:pdf:on", "plugin:lint:fmt:on:user"}));
  EXPECT_FALSE(toggle(nullptr, "pdf", "user", false, "claude").contains("ok"));
  EXPECT_EQ(testkit::read_file(claude / "settings.json"), "{broken");
}

TEST_F(SkillCommandsTest, RefusedSwitchesAndOtherFamilies) {
  const fs::path codex = home() / ".codex";
  testkit::write_file(codex / "skills" / "review" / "SKILL.md", skill_md("review", "Reviews"));
  testkit::write_file(project_ / ".codex" / "skills" / "local" / "SKILL.md", skill_md("local", "Local"));
  EXPECT_EQ(rows(ws_id_, "codex"), (std::vector<std::string>{"user:review:on", "workspace:local:on"}));
  testkit::write_file(home() / ".kimi-code" / "skills" / "k" / "SKILL.md", skill_md("k", "Kimi"));
  EXPECT_EQ(rows(ws_id_, "kimi"), (std::vector<std::string>{"user:k:on"}));
  testkit::write_file(home() / ".hermes" / "skills" / "h" / "SKILL.md", skill_md("h", "Hermes"));
  testkit::write_file(project_ / ".hermes" / "skills" / "ignored" / "SKILL.md", skill_md("ignored", "no"));
  EXPECT_EQ(rows(ws_id_, "hermes"), (std::vector<std::string>{"user:h:on"}));

  const std::map<std::string, std::string> refusals = {
      {"codex", "invalid input: Codex 技能由 [features] skills 全局开关控制,不支持单独启停"},
      {"kimi", "invalid input: Kimi 技能不支持单独启停(kimi 无逐技能开关)"},
      {"hermes", "invalid input: Hermes 技能请直接编辑 ~/.hermes/skills 下的 SKILL.md(启停机制未确认,一期只读+删除)"},
  };
  for (const auto& [cli, text] : refusals) {
    EXPECT_EQ(toggle(ws_id_, "review", "workspace", false, cli).value("err", ""), text) << cli;
    EXPECT_EQ(toggle(nullptr, "review", "user", false, cli).value("err", ""), text) << cli;
  }
  EXPECT_FALSE(fs::exists(home() / ".claude"));
  EXPECT_FALSE(fs::exists(project_ / ".claude"));
  EXPECT_FALSE(fs::exists(codex / "config.toml"));

  // OpenCode: the managed configuration, with or without a workspace.
  const fs::path managed = root_.path() / "data" / "com.tarnwheel.desktop" / "opencode" / "config" / "opencode" / "opencode.json";
  testkit::write_file(home() / ".claude" / "skills" / "shared" / "SKILL.md", skill_md("shared", "s"));
  ok("set_skill_enabled", {{"workspaceId", nullptr}, {"name", "shared"}, {"scope", "user"}, {"enabled", false}, {"cli", "opencode"}});
  EXPECT_EQ(file_json(managed)["permission"]["skill"], (Json{{"shared", "deny"}}));
  EXPECT_FALSE(fs::exists(home() / ".claude" / "settings.json"));
  EXPECT_EQ(rows(nullptr, "opencode"), (std::vector<std::string>{"user:shared:off"}));
  ok("set_skill_enabled", {{"workspaceId", nullptr}, {"name", "shared"}, {"scope", "user"}, {"enabled", true}, {"cli", "opencode"}});
  EXPECT_EQ(rows(nullptr, "opencode"), (std::vector<std::string>{"user:shared:on"}));

  // Arguments that are not what they must be.
  EXPECT_NE(toggle(ws_id_, "x", "global", false, "claude").value("err", "").find("invalid args `scope`"), std::string::npos);
  EXPECT_NE(err("list_skills", {{"workspaceId", nullptr}, {"cli", "gemini"}}).find("invalid args `cli` for command `list_skills`"), std::string::npos);
}

TEST_F(SkillCommandsTest, NewCodexSkill) {
  const fs::path skills = home() / ".codex" / "skills";
  const std::string made = ok("create_codex_skill", {{"name", "  Release Notes "}, {"description", "Use when: the user asks\nfor notes"}});
  EXPECT_EQ(made, (skills / "release-notes").string());
  const std::string text = testkit::read_file(skills / "release-notes" / "SKILL.md");
  EXPECT_EQ(text, "---\nname: Release Notes\ndescription: \"Use when: the user asks for notes\"\n---\n\n<!-- 在此编写技能正文 -->\n");
  Json listed = ok("list_skills", {{"workspaceId", nullptr}, {"cli", "codex"}});
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "Release Notes");
  // Listed as the user typed it, not in the quotes the file's YAML needs.
  EXPECT_EQ(listed[0]["description"], "Use when: the user asks for notes");
  EXPECT_EQ(listed[0]["originPath"], (skills / "release-notes" / "SKILL.md").string());

  testkit::write_file(root_.path() / "outside" / "keep.txt", "k");
  const std::map<std::string, std::string> hostile = {
      {"../outside", "invalid input: 技能名不能包含路径分隔符"},
      {"a/b", "invalid input: 技能名不能包含路径分隔符"},
      {"..", "invalid input: 技能名不能包含路径分隔符"},
      {"a:b", "invalid input: 技能名包含非法字符"},
      {"line\nbreak", "invalid input: 技能名包含非法字符"},
      {"  ", "invalid input: 技能名不能为空"},
      {".env", "invalid input: 技能名无效"},
      {"release notes", "invalid input: 技能「" + (skills / "release-notes").string() + "」已存在"},
  };
  for (const auto& [name, text] : hostile) EXPECT_EQ(err("create_codex_skill", {{"name", name}, {"description", "d"}}), text) << name;
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(skills)) folders.push_back(e.path().filename().string());
  EXPECT_EQ(folders, std::vector<std::string>{"release-notes"});
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.path() / "outside"), fs::directory_iterator()), 1);
  EXPECT_EQ(testkit::read_file(skills / "release-notes" / "SKILL.md"), text) << "an existing skill is never written";
}

TEST_F(SkillCommandsTest, HermesDeleteAndItsRefusals) {
  const fs::path skills = home() / ".hermes" / "skills";
  testkit::write_file(skills / "old" / "SKILL.md", skill_md("old", "o"));
  testkit::write_file(skills / "old" / "scripts" / "run.sh", "echo");
  testkit::write_file(skills / "keep" / "SKILL.md", skill_md("keep", "k"));
  testkit::write_file(skills / "notes.md", "n");
  testkit::write_file(root_.path() / "outside" / "SKILL.md", skill_md("outside", "x"));
  fs::create_directory_symlink(root_.path() / "outside", skills / "escape");

  const std::map<std::string, std::string> hostile = {
      {"../outside", "invalid input: 非法技能名"},
      {"..", "invalid input: 非法技能名"},
      {"a/b", "invalid input: 非法技能名"},
      {".hidden", "invalid input: 非法技能名"},
      {"escape", "invalid input: 目标不在 hermes 技能根目录内，拒绝删除"},
      {"notes.md", "invalid input: 目标不是技能目录，拒绝删除"},
      {"missing", "invalid input: 技能不存在: No such file or directory"},
  };
  for (const auto& [name, text] : hostile) EXPECT_EQ(err("delete_skill", {{"name", name}, {"cli", "hermes"}}), text) << name;
  EXPECT_TRUE(fs::exists(root_.path() / "outside" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(skills / "notes.md"));
  for (const std::string cli : {"claude", "codex", "qoder", "pi", "opencode", "kimi", "dsh"}) {
    EXPECT_EQ(err("delete_skill", {{"name", "old"}, {"cli", cli}}), "invalid input: 该 CLI 家族暂不支持删除技能") << cli;
  }
  EXPECT_TRUE(fs::exists(skills / "old" / "scripts" / "run.sh"));
  EXPECT_EQ(ok("delete_skill", {{"name", "old"}, {"cli", "hermes"}}), Json());
  EXPECT_FALSE(fs::exists(skills / "old"));
  EXPECT_EQ(rows(nullptr, "hermes"), (std::vector<std::string>{"user:keep:on"}));
}

}  // namespace
}  // namespace tw::testing
