#include <gtest/gtest.h>

#include "drivers/kimi/kimi.h"
#include "drivers/kimi/palette_family.h"
#include "support/testkit.h"

namespace tw::kimi {
namespace {

using palette::SkillScope;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

std::string skill_md(const std::string& name, const std::string& description) {
  std::string fm = "---\n";
  if (!name.empty()) fm += "name: " + name + "\n";
  if (!description.empty()) fm += "description: " + description + "\n";
  return fm + "---\nbody\n";
}

// name@scope[:plugin] for each skill, in order.
std::vector<std::string> names(const std::vector<KimiSkill>& list) {
  std::vector<std::string> out;
  for (const auto& s : list)
    out.push_back(s.name + "@" + std::string(palette::skill_scope_name(s.scope)) + (s.plugin ? ":" + *s.plugin : ""));
  return out;
}

InstalledEntry plugin_at(const fs::path& root, const std::string& id, bool enabled = true) {
  InstalledEntry e;
  e.id = id;
  e.root = root.string();
  e.enabled = enabled;
  return e;
}

TEST(KimiSkills, RootsOrderDepthAndDuplicates) {
  TempDir home, ws;
  write_file(ws / ".kimi-code/skills/review/SKILL.md", skill_md("", "ws review"));
  write_file(home / ".kimi-code/skills/review/SKILL.md", skill_md("", "user review"));
  write_file(home / ".kimi-code/skills/loose.md", skill_md("", ""));
  write_file(home / ".kimi-code/skills/deeper/notloose.md", skill_md("", ""));
  write_file(home / ".kimi-code/skills/dup/SKILL.md", skill_md("", ""));
  write_file(home / ".kimi-code/skills/dup.md", skill_md("", ""));  // the folder of that name wins
  write_file(ws / ".agents/skills/quoted/SKILL.md", skill_md("\"Quoted Name\"", "'kept quotes'"));
  write_file(home / ".agents/skills/crlf/SKILL.md", "---\r\nname: crlf-name\r\ndescription: d\r\n---\r\n");
  write_file(home / ".agents/skills/.hidden/SKILL.md", skill_md("", ""));
  write_file(home / ".agents/skills/node_modules/x/SKILL.md", skill_md("", ""));
  write_file(home / ".agents/skills/bad\x01name/SKILL.md", skill_md("", ""));
  // Nine levels below the root is found; ten is not.
  fs::path nine = home / ".agents/skills", ten;
  for (int i = 1; i <= 8; ++i) nine /= "l" + std::to_string(i);
  ten = nine / "l9";
  write_file(nine / "ninth/SKILL.md", skill_md("", ""));
  write_file(ten / "tenth/SKILL.md", skill_md("", ""));
  fs::create_directories(home / ".agents/skills/linked");
  fs::create_symlink(ws / ".kimi-code/skills/review", home / ".agents/skills/linked/through-link");

  auto list = scan_kimi_skills(home.path(), ws.path(), {});
  EXPECT_EQ(names(list), (std::vector<std::string>{"review@workspace", "dup@user", "loose@user", "Quoted Name@workspace",
                                                    "crlf-name@user", "ninth@user"}));
  EXPECT_EQ(list[0].origin_path, (ws / ".kimi-code/skills/review/SKILL.md").string());
  EXPECT_EQ(list[0].id, "workspace|" + list[0].origin_path);
  EXPECT_EQ(list[0].description, "ws review");
  EXPECT_EQ(list[3].description, "kept quotes");  // YAML's quotes undone, like the name's
  EXPECT_EQ(list[4].description, "d");
  // Without a workspace only the user roots are read.
  EXPECT_EQ(names(scan_kimi_skills(home.path(), std::nullopt, {})),
            (std::vector<std::string>{"dup@user", "review@user", "loose@user", "crlf-name@user", "ninth@user"}));
}

TEST(KimiSkills, PluginPathsAreConfinedToThePlugin) {
  TempDir home, plugins, outside;
  write_file(outside / "stolen/SKILL.md", skill_md("stolen", ""));
  struct Case {
    const char* name;
    std::string skills;  // the manifest's skills value
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"folder of skills", R"("./skills")", {"one@plugin:p"}},
      {"a skill folder itself", R"("./skills/one")", {"one@plugin:p"}},
      {"root", R"("./")", {"one@plugin:p"}},
      {"climbs out", R"(["./../../)" + fs::relative(outside.path(), plugins.path() / "p").string() + R"("])", {}},
      {"through a link out", R"("./out")", {}},
      {"missing", R"("./nope")", {}},
      {"non-text list", R"({"x":1})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(plugins / "p");
    write_file(plugins / "p/kimi.plugin.json", R"({"name":"p","version":"1","skills":)" + c.skills + "}");
    write_file(plugins / "p/skills/one/SKILL.md", skill_md("", ""));
    fs::create_symlink(outside / "stolen", plugins / "p/out");
    EXPECT_EQ(names(scan_kimi_skills(home.path(), std::nullopt, {plugin_at(plugins / "p", "p")})), c.expected);
  }
  // A disabled plugin, or one without a root, gives nothing; the earlier plugin wins a name.
  write_file(plugins / "q/kimi.plugin.json", R"({"name":"q","version":"1","skills":"./s"})");
  write_file(plugins / "q/s/one/SKILL.md", skill_md("", "from q"));
  fs::remove_all(plugins / "p");
  write_file(plugins / "p/kimi.plugin.json", R"({"name":"p","version":"1","skills":"./skills"})");
  write_file(plugins / "p/skills/one/SKILL.md", skill_md("", "from p"));
  auto list = scan_kimi_skills(home.path(), std::nullopt, {plugin_at(plugins / "q", "q"), plugin_at(plugins / "p", "p")});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].description, "from q");
  EXPECT_TRUE(scan_kimi_skills(home.path(), std::nullopt, {plugin_at(plugins / "q", "q", false)}).empty());
  EXPECT_TRUE(scan_kimi_skills(home.path(), std::nullopt, {plugin_at("", "q")}).empty());
  EXPECT_EQ(resolve_plugin_skill_path(plugins / "p", "skills"), std::nullopt);
}

TEST(KimiPalette, EntriesPerKindAndFamilyFilter) {
  auto skill = [](std::string name, SkillScope scope) {
    KimiSkill s;
    s.name = std::move(name);
    s.origin_path = "/s/" + s.name + "/SKILL.md";
    s.scope = scope;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<AdvertisedCommands> advertised;
    std::vector<KimiSkill> skills;
    std::vector<std::string> expected;  // id|source|kind|scope
  };
  using J = nlohmann::json;
  const Case cases[] = {
      {"nothing", {}, {}, {"builtin:compact|builtin|command|", "builtin:init|builtin|command|"}},
      {"agent's compact replaces the built-in",
       {{"kimi", {J{{"name", "compact"}, {"description", "agent"}}}}},
       {},
       {"builtin:compact|builtin||", "builtin:init|builtin|command|"}},
      {"skill named like a built-in or a command is hidden",
       {{"kimi", {J{{"name", "deploy"}}}}},
       {skill("compact", SkillScope::kUser), skill("deploy", SkillScope::kWorkspace), skill("lint", SkillScope::kPlugin)},
       {"builtin:compact|builtin|command|", "builtin:init|builtin|command|", "builtin:deploy|builtin||",
        "skill:lint|skill||plugin"}},
      {"a Hermes task's commands stay out; bad names skipped",
       {{"hermes", {J{{"name", "hermes-only"}}}}, {"kimi", {J{{"name", 5}}, J{{"name", "ok"}, {"description", 3}}}}},
       {},
       {"builtin:compact|builtin|command|", "builtin:init|builtin|command|", "builtin:ok|builtin||"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& e : build_kimi_palette(std::nullopt, c.advertised, c.skills)) {
      got.push_back(e.id + "|" + std::string(palette::palette_source_name(e.source)) + "|" +
                    (e.kind ? std::string(palette::palette_kind_name(*e.kind)) : "") + "|" +
                    (e.skill_scope ? std::string(palette::skill_scope_name(*e.skill_scope)) : ""));
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(KimiPalette, CommandsOfAProjectThroughTheSources) {
  TempDir home, ws;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv k("KIMI_CODE_HOME", (home / ".kimi-code").string());
  write_file(ws / ".kimi-code/skills/ship/SKILL.md", skill_md("", "ship it"));
  set_kimi_advertised_commands_source([] {
    return std::vector<AdvertisedCommands>{{"kimi", {nlohmann::json{{"name", "plan"}, {"description", "Plan"}}}}};
  });
  palette::PaletteSources sources;
  sources.families[store::CliKind::kKimi] = make_palette();
  auto list = palette::collect_palette_commands(sources, ws.path(), store::CliKind::kKimi);
  set_kimi_advertised_commands_source(nullptr);
  std::vector<std::string> got;
  for (const auto& e : list) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"compact", "init", "plan", "ship"}));
  EXPECT_EQ(list[3].description, "ship it");
}

}  // namespace
}  // namespace tw::kimi
