// The Hermes palette: built-ins, reported commands replacing or joining them, skills.
#include "drivers/hermes/palette.h"

#include <gtest/gtest.h>

#include "support/testkit.h"

namespace tw::hermes {
namespace {

using Json = nlohmann::json;

std::vector<std::string> ids(const std::vector<palette::PaletteEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(HermesPalette, BuiltinsOnly) {
  auto entries = build_hermes_palette({}, std::nullopt);
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"builtin:help", "builtin:model", "builtin:tools", "builtin:context",
                                                    "builtin:reset", "builtin:compress", "builtin:steer", "builtin:queue",
                                                    "builtin:version"}));
  for (const auto& e : entries) {
    EXPECT_EQ(e.kind, palette::PaletteKind::kCommand);
    EXPECT_EQ(e.origin_path, "") << "Hermes' own commands have no defining file";
  }
  EXPECT_EQ(entries[1].arg_hint, "model name to switch to");
}

TEST(HermesPalette, ReportedCommandsAndSkills) {
  testkit::TempDir home;
  testkit::write_file(home / "skills" / "help" / "SKILL.md", "---\nname: help\ndescription: clash\n---\n");
  testkit::write_file(home / "skills" / "deploy" / "SKILL.md", "---\nname: deploy\ndescription: Ship it\n---\n");
  std::vector<Json> reported = {
      Json::parse(R"({"name":"model","description":"Pick a model"})"),
      Json::parse(R"({"name":"plan","description":"first","input":{"hint":"goal"}})"),
      Json::parse(R"({"name":5})"),
      Json::parse(R"({"name":"plan","input":{"hint":7}})"),
  };
  auto entries = build_hermes_palette(reported, home.path());
  ASSERT_EQ(entries.size(), 11u);
  EXPECT_EQ(entries[1].description, "Pick a model");
  EXPECT_FALSE(entries[1].arg_hint.has_value());
  EXPECT_FALSE(entries[1].kind.has_value());
  EXPECT_EQ(entries[9].id, "builtin:plan");
  EXPECT_EQ(entries[9].description, "");
  EXPECT_EQ(entries[9].origin_path, "");
  EXPECT_FALSE(entries[9].arg_hint.has_value());
  EXPECT_EQ(entries[10].id, "skill:deploy");
  EXPECT_EQ(entries[10].source, palette::PaletteSource::kSkill);
  EXPECT_EQ(entries[10].skill_scope, palette::SkillScope::kUser);
}

TEST(HermesPalette, OnlyHermesTasksCommandsAreTaken) {
  std::map<int64_t, std::vector<Json>> lists = {
      {1, {Json::parse(R"({"name":"kimi-only"})")}},
      {2, {Json::parse(R"({"name":"steer"})"), Json::parse(R"({"name":"extra"})")}},
  };
  auto reported = hermes_reported_commands(lists, [](int64_t id) { return id == 2; });
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1]["name"], "extra");
}

}  // namespace
}  // namespace tw::hermes
