#include "drivers/pi/hooks.h"

#include <gtest/gtest.h>

#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::pi {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using hooks::HookScope;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.what();
  }
  return "";
}

hooks::HookGroupInput group(const char* json) { return hooks::hook_group_input_from_json(Json::parse(json)); }

TEST(PiHooks, GroupRules) {
  struct Case {
    const char* group;
    std::string error;
  };
  const Case cases[] = {
      {R"({"event":"PreToolUse","matcher":"bash","actions":[{"type":"command","command":"echo hi","timeout":5,"async":true,"if":"x"}]})", ""},
      {R"({"event":"Notification","actions":[{"type":"command","command":"x"}]})", "invalid input: @tarnwheel/pi-hooks 不支持事件：Notification"},
      {R"({"event":"stop","actions":[{"type":"command","command":"x"}]})", "invalid input: @tarnwheel/pi-hooks 不支持事件：stop"},
      {R"({"event":"Stop","actions":[]})", "invalid input: 至少需要一个动作"},
      {R"({"event":"Stop","actions":[{"type":"command","command":"ok"},{"type":"http","url":"http://x"}]})",
       "invalid input: @tarnwheel/pi-hooks 目前只支持 command 动作"},
      {R"({"event":"Stop","actions":[{"type":"command","command":" \t "}]})", "invalid input: command 动作必须填写 command 字段"},
      {R"({"event":"Stop","actions":[{"type":"command"}]})", "invalid input: command 动作必须填写 command 字段"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(error_of([&] { validate_pi_hook_group(group(c.group)); }), c.error);
  }
  const fs::path home = "/h/.pi/agent";
  EXPECT_EQ(pi_hooks_settings_path(HookScope::kUser, std::nullopt, home), home / "settings.json");
  EXPECT_EQ(pi_hooks_settings_path(HookScope::kProjectShared, fs::path("/w"), home), fs::path("/w/.pi/settings.json"));
  EXPECT_EQ(error_of([&] { pi_hooks_settings_path(HookScope::kProjectShared, std::nullopt, home); }), "invalid input: 项目范围需要激活工作区");
  EXPECT_EQ(error_of([&] { pi_hooks_settings_path(HookScope::kProjectLocal, fs::path("/w"), home); }),
            "invalid input: Pi hooks 不支持仅本机项目配置；请使用项目共享 .pi/settings.json");
}

TEST(PiHooks, IdsPerScopeAndOnlyHooksRewritten) {
  testkit::TempDir tmp;
  const fs::path home = tmp.path() / "agent";
  const fs::path root = tmp.path() / "work";
  testkit::write_file(home / "settings.json", R"({"packages":["npm:pi-mcp-adapter@2.18.0"],"theme":"dark"})");
  const auto stop = group(R"({"event":"Stop","actions":[{"type":"command","command":"echo stop"}]})");
  const auto pre = group(R"({"event":"PreToolUse","matcher":"bash","actions":[{"type":"command","command":"echo pre","timeout":3}]})");

  EXPECT_EQ(create_pi_hook_group(HookScope::kUser, root, home, stop).id, "user::Stop::0");
  EXPECT_EQ(create_pi_hook_group(HookScope::kUser, root, home, stop).id, "user::Stop::1");
  EXPECT_EQ(create_pi_hook_group(HookScope::kProjectShared, root, home, pre).id, "project_shared::PreToolUse::0");
  Json user = Json::parse(testkit::read_file(home / "settings.json"));
  EXPECT_EQ(user["packages"], Json::parse(R"(["npm:pi-mcp-adapter@2.18.0"])"));
  EXPECT_EQ(user["theme"], "dark");
  EXPECT_EQ(user["hooks"]["Stop"][0], Json::parse(R"({"hooks":[{"type":"command","command":"echo stop"}]})"));
  // The local scope writes nothing, and the group's own error comes first.
  EXPECT_EQ(error_of([&] { create_pi_hook_group(HookScope::kProjectLocal, root, home, stop); }),
            "invalid input: Pi hooks 不支持仅本机项目配置；请使用项目共享 .pi/settings.json");
  EXPECT_EQ(error_of([&] { create_pi_hook_group(HookScope::kProjectLocal, root, home, group(R"({"event":"Notification","actions":[]})")); }),
            "invalid input: @tarnwheel/pi-hooks 不支持事件：Notification");
  EXPECT_FALSE(fs::exists(root / ".pi" / "settings.local.json"));

  std::vector<std::string> ids;
  for (const auto& g : list_pi_hook_groups(root, home)) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"user::Stop::0", "user::Stop::1", "project_shared::PreToolUse::0"}));
  ids.clear();
  for (const auto& g : list_pi_hook_groups(std::nullopt, home)) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"user::Stop::0", "user::Stop::1"}));

  // Moving a group to another event changes its id; the later groups renumber.
  auto moved = update_pi_hook_group(HookScope::kUser, root, home, "user::Stop::0", pre);
  EXPECT_EQ(moved.id, "user::PreToolUse::0");
  EXPECT_EQ(update_pi_hook_group(HookScope::kUser, root, home, "user::Stop::0", stop).id, "user::Stop::0");
  EXPECT_EQ(error_of([&] { update_pi_hook_group(HookScope::kUser, root, home, "user::Stop::1", stop); }),
            "not found: hook group user::Stop::1");
  EXPECT_EQ(error_of([&] { delete_pi_hook_group(HookScope::kUser, root, home, "project_shared::PreToolUse::0"); }),
            "not found: hook group project_shared::PreToolUse::0");
  delete_pi_hook_group(HookScope::kProjectShared, root, home, "project_shared::PreToolUse::0");
  EXPECT_FALSE(Json::parse(testkit::read_file(root / ".pi" / "settings.json"))["hooks"].contains("PreToolUse"));
  delete_pi_hook_group(HookScope::kUser, root, home, "user::Stop::0");
  ids.clear();
  for (const auto& g : list_pi_hook_groups(root, home)) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"user::PreToolUse::0"}));
  EXPECT_EQ(Json::parse(testkit::read_file(home / "settings.json"))["packages"], Json::parse(R"(["npm:pi-mcp-adapter@2.18.0"])"));
}

TEST(PiHooks, HooksOfTheWrongType) {
  testkit::TempDir tmp;
  const fs::path home = tmp.path() / "agent";
  const auto stop = group(R"({"event":"Stop","actions":[{"type":"command","command":"x"}]})");
  struct Case {
    const char* file;
    size_t listed;
    std::string create_error;  // empty: created
  };
  const Case cases[] = {
      {R"({"hooks":"nope"})", 0, "invalid input: " + (home / "settings.json").string() + " 的 hooks 不是 JSON object"},
      {R"({"hooks":[1]})", 0, "invalid input: " + (home / "settings.json").string() + " 的 hooks 不是 JSON object"},
      {R"({"hooks":{"Stop":{"x":1}}})", 0, "invalid input: " + (home / "settings.json").string() + " 的 hooks.Stop 不是 JSON array"},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":5}]},{"hooks":[{"type":"command","command":"ok"}]}]}})", 1, ""},
      {R"([1])", 0, "invalid input: " + (home / "settings.json").string() + " is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testkit::write_file(home / "settings.json", c.file);
    EXPECT_EQ(list_pi_hook_groups(std::nullopt, home).size(), c.listed);
    std::string err = error_of([&] { create_pi_hook_group(HookScope::kUser, std::nullopt, home, stop); });
    EXPECT_EQ(err, c.create_error);
    if (!err.empty()) { EXPECT_EQ(testkit::read_file(home / "settings.json"), c.file); }
  }
}

// The family editor reads and writes in Pi's agent home under HOME, the project's file
// under the root it is given.
TEST(PiHooks, EditorWorksInTheAgentHomeUnderHome) {
  testkit::TempDir tmp;
  testkit::ScopedEnv home_env("HOME", tmp.path().string());
  const fs::path user_file = tmp.path() / ".pi" / "agent" / "settings.json";
  const fs::path root = tmp.path() / "work";
  const hooks::HookFamilyEditor editor = pi_hook_editor();
  const auto stop = group(R"({"event":"Stop","actions":[{"type":"command","command":"echo stop"}]})");
  EXPECT_EQ(editor.create(HookScope::kUser, root, stop).id, "user::Stop::0");
  EXPECT_EQ(editor.create(HookScope::kProjectShared, root, stop).id, "project_shared::Stop::0");
  EXPECT_EQ(Json::parse(testkit::read_file(user_file))["hooks"]["Stop"].size(), 1u);
  EXPECT_EQ(Json::parse(testkit::read_file(root / ".pi" / "settings.json"))["hooks"]["Stop"].size(), 1u);
  EXPECT_EQ(editor.list(root).size(), 2u);
  EXPECT_EQ(editor.update(HookScope::kUser, root, "user::Stop::0",
                          group(R"({"event":"SessionStart","actions":[{"type":"command","command":"x"}]})"))
                .id,
            "user::SessionStart::0");
  editor.remove(HookScope::kProjectShared, root, "project_shared::Stop::0");
  std::vector<std::string> ids;
  for (const auto& g : editor.list(root)) ids.push_back(g.id);
  EXPECT_EQ(ids, std::vector<std::string>{"user::SessionStart::0"});
  EXPECT_EQ(error_of([&] { editor.create(HookScope::kProjectShared, std::nullopt, stop); }),
            "invalid input: 项目范围需要激活工作区");
}

}  // namespace
}  // namespace tw::pi
