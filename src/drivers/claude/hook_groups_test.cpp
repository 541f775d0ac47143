#include "drivers/claude/hook_groups.h"

#include <gtest/gtest.h>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::claude {
namespace {

using Json = nlohmann::json;
using hooks::HookScope;

hooks::HookGroupInput input(const std::string& event, const std::string& command) {
  hooks::HookGroupInput in;
  in.event = event;
  hooks::HookAction a;
  a.type = "command";
  a.command = command;
  in.actions = {a};
  return in;
}

TEST(SettingsHookGroups, ListingOrderAndOddEntries) {
  Json doc = Json::parse(R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"s"}]}],
    "PreToolUse":["text",{"matcher":5,"hooks":[{"command":"c"}]}],"Odd":{"not":"an array"}}})");
  auto groups = hook_groups_from_value(doc, HookScope::kProjectShared, hooks::hook_source_of_scope(HookScope::kProjectShared), true);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].id, "project_shared::PreToolUse::0") << "events in byte order, whatever the file's order";
  EXPECT_TRUE(groups[0].actions.empty());
  EXPECT_FALSE(groups[1].matcher.has_value()) << "a matcher that is not text is dropped";
  EXPECT_EQ(groups[1].actions[0].type, "") << "an action without type reads with the empty type";
  EXPECT_EQ(groups[2].event, "Stop");
  EXPECT_TRUE(hook_groups_from_value(Json::parse(R"({"hooks":[1]})"), HookScope::kUser, {}, true).empty());
  try {
    hook_groups_from_value(Json::parse(R"({"hooks":{"Stop":[{"hooks":null}]}})"), HookScope::kUser, {}, true);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.text().rfind("解析动作列表失败: ", 0), 0u) << e.text();
  }
  EXPECT_EQ(hook_group_to_entry_json(input("Stop", "x").actions, "Bash").dump(),
            R"({"hooks":[{"command":"x","type":"command"}],"matcher":"Bash"})");
}

TEST(SettingsHookGroups, EditsInTheFile) {
  testkit::TempDir dir;
  const auto file = dir.path() / ".claude" / "settings.local.json";
  testkit::write_file(file, R"({"model":"m","hooks":[1]})");
  auto made = create_settings_hook_group(file, HookScope::kProjectLocal, input("Stop", "a"));
  EXPECT_EQ(made.id, "project_local::Stop::0");
  EXPECT_EQ(config_files::read_json_file(file)["hooks"], Json::parse(R"({"Stop":[{"hooks":[{"command":"a","type":"command"}]}]})"))
      << "a hooks array is replaced by an object";
  // Moving the only Stop group to another event removes the Stop member.
  auto moved = update_settings_hook_group(file, HookScope::kProjectLocal, made.id, input("SessionStart", "b"));
  EXPECT_EQ(moved.id, "project_local::SessionStart::0");
  Json doc = config_files::read_json_file(file);
  EXPECT_FALSE(doc["hooks"].contains("Stop"));
  EXPECT_EQ(doc["model"], "m");
  EXPECT_THROW(update_settings_hook_group(file, HookScope::kProjectLocal, moved.id, input(" ", "x")), AppError);
  try {
    delete_settings_hook_group(file, HookScope::kProjectLocal, "project_local::SessionStart::3");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "hooks.SessionStart[3] 不存在");
  }
  EXPECT_EQ(config_files::read_json_file(file), doc) << "a failed edit writes nothing";

  EXPECT_EQ(hooks::hook_group_body_to_json(hooks::hook_group_body_from_json(Json::parse(R"({"matcher":null,"actions":[{"type":"x"}]})"))).dump(),
            R"({"actions":[{"type":"x"}]})");
  EXPECT_THROW(hooks::hook_group_body_from_json(Json::parse(R"({"matcher":"m"})")), AppError);
}

// Ids are read as the hook id parser reads them for every family: a leading "+" on the
// position is the same position; any other sign or space is refused.
TEST(SettingsHookGroups, IdsAsEveryFamilyReadsThem) {
  testkit::TempDir dir;
  const auto file = dir.path() / ".claude" / "settings.json";
  auto a = create_settings_hook_group(file, HookScope::kUser, input("Stop", "a"));
  create_settings_hook_group(file, HookScope::kUser, input("Stop", "b"));
  struct Case {
    std::string id, error;
  };
  const Case refused[] = {
      {"user::Stop::-0", "非法 id: user::Stop::-0"},
      {"user::Stop::0 ", "非法 id: user::Stop::0 "},
      {"user::Stop::++0", "非法 id: user::Stop::++0"},
      {"user::Stop::+", "非法 id: user::Stop::+"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.id);
    try {
      delete_settings_hook_group(file, HookScope::kUser, c.id);
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
  delete_settings_hook_group(file, HookScope::kUser, "user::Stop::+" + a.id.substr(a.id.rfind(':') + 1));
  EXPECT_EQ(config_files::read_json_file(file)["hooks"]["Stop"],
            Json::parse(R"([{"hooks":[{"command":"b","type":"command"}]}])"));
}

}  // namespace
}  // namespace tw::claude
