#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "drivers/opencode/opencode.h"

namespace tw::opencode {
namespace {

using palette::SkillScope;

struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("tw-oc-skills-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct SkillTree {
  TempDir root;
  fs::path config = root.path / "config";
  fs::path home = root.path / "home";
  fs::path ws = root.path / "ws";
  SkillTree() {
    write(ws / ".opencode/skills/pdf/SKILL.md", "---\ndescription: workspace pdf\n---\n");
    write(ws / ".claude/skills/review/SKILL.md", "no front matter");
    write(ws / ".agents/skills/zz/SKILL.md", "x");
    write(config / "opencode/skills/own/SKILL.md", "x");
    write(config / "opencode/skills/review/SKILL.md", "hidden by the workspace's");
    write(home / ".claude/skills/pdf/SKILL.md", "---\ndescription: home pdf\n---\n");
    write(home / ".claude/skills/nested/deeper/SKILL.md", "x");
    write(home / ".agents/skills/last/SKILL.md", "x");
  }
  void rules(std::string_view permission) {
    write(config / "opencode/opencode.json", std::string(R"({"mcp":{},"permission":)") + std::string(permission) + "}");
  }
};

std::vector<std::string> summary(const std::vector<OpencodeSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) {
    out.push_back(std::string(palette::skill_scope_name(s.scope)) + ":" + s.key + (s.enabled ? "" : "(off)"));
  }
  return out;
}

TEST(CollectOpencodeSkills, FolderOrderScopesAndFirstKeyWins) {
  SkillTree t;
  auto skills = collect_opencode_skills(t.config, t.home, t.ws);
  EXPECT_EQ(summary(skills), (std::vector<std::string>{"workspace:pdf", "workspace:review", "workspace:zz", "user:own",
                                                        "user:deeper", "user:last"}));
  EXPECT_EQ(skills[0].description, "workspace pdf");
  EXPECT_EQ(skills[0].path, (t.ws / ".opencode/skills/pdf/SKILL.md").string());
  EXPECT_EQ(skills[0].id, "workspace|" + skills[0].path);
  EXPECT_EQ(skills[1].description, "");

  EXPECT_EQ(summary(collect_opencode_skills(t.config, t.home, std::nullopt)),
            (std::vector<std::string>{"user:own", "user:review", "user:pdf", "user:deeper", "user:last"}));
}

TEST(CollectOpencodeSkills, DenyRules) {
  struct Case {
    const char* name;
    const char* permission;  // nullptr: no managed file
    std::vector<std::string> want;
  } cases[] = {
      {"no file", nullptr, {"user:own", "user:review", "user:pdf", "user:deeper", "user:last"}},
      {"star denies, pdf allowed", R"({"skill":{"*":"deny","pdf":"allow"}})",
       {"user:own(off)", "user:review(off)", "user:pdf", "user:deeper(off)", "user:last(off)"}},
      {"only pdf denied", R"({"skill":{"pdf":"deny"}})", {"user:own", "user:review", "user:pdf(off)", "user:deeper", "user:last"}},
      {"non-string rule falls back to star", R"({"skill":{"pdf":{"x":1},"*":"deny"}})",
       {"user:own(off)", "user:review(off)", "user:pdf(off)", "user:deeper(off)", "user:last(off)"}},
      {"skill rules a string", R"({"skill":"deny"})", {"user:own", "user:review", "user:pdf", "user:deeper", "user:last"}},
      {"empty rules", R"({"skill":{}})", {"user:own", "user:review", "user:pdf", "user:deeper", "user:last"}},
      {"permission not an object", R"("deny")", {"user:own", "user:review", "user:pdf", "user:deeper", "user:last"}},
      {"other value keeps enabled", R"({"skill":{"*":"ask"}})", {"user:own", "user:review", "user:pdf", "user:deeper", "user:last"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkillTree t;
    if (c.permission) t.rules(c.permission);
    EXPECT_EQ(summary(collect_opencode_skills(t.config, t.home, std::nullopt)), c.want);
  }
  SkillTree broken;
  write(broken.config / "opencode/opencode.json", "{not json");
  EXPECT_EQ(read_managed_permission(broken.config), Json::object());
  EXPECT_EQ(collect_opencode_skills(broken.config, broken.home, std::nullopt).size(), 5u);
}

TEST(CollectOpencodeSkills, LinksOutOfTheRootsAreNotFollowed) {
  SkillTree t;
  TempDir elsewhere;
  write(elsewhere.path / "secret/SKILL.md", "---\ndescription: outside\n---\n");
  fs::create_directory_symlink(elsewhere.path / "secret", t.home / ".claude/skills/linked");
  fs::create_directory_symlink(elsewhere.path, t.home / ".agents/skills/tree");
  for (const auto& s : collect_opencode_skills(t.config, t.home, std::nullopt)) {
    EXPECT_NE(s.key, "linked");
    EXPECT_NE(s.key, "secret");
  }
}

TEST(ReadOpencodeMessageReply, Cases) {
  struct Case {
    const char* name;
    const char* body;
    size_t parts;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"parts", R"({"info":{},"parts":[{"type":"text","text":"feat: x"},{"type":"step-finish"}]})", 2, nullptr},
      {"no parts", R"({"info":{}})", 0, nullptr},
      {"array form", R"([[{"type":"text"}]])", 1, nullptr},
      {"empty array", "[]", 0, nullptr},
      {"duplicate parts", R"({"parts":[],"parts":[]})", 0, "duplicate field `parts`"},
      {"parts not a list", R"({"parts":{}})", 0, "invalid type: map, expected a sequence"},
      {"not json", "{", 0, "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      EXPECT_EQ(read_opencode_message_reply(c.body).parts.size(), c.parts);
      continue;
    }
    try {
      read_opencode_message_reply(c.body);
      ADD_FAILURE() << "no error";
    } catch (const json::Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tw::opencode
