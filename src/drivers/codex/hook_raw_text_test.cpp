#include "drivers/codex/hook_raw_text.h"

#include <gtest/gtest.h>

#ifdef TW_HAVE_TOMLPP
#include <toml++/toml.h>
#include <nlohmann/json.hpp>
#endif

#include "base/core/core.h"

namespace tw::hooks {
namespace {

HookAction command(const std::string& cmd, std::optional<uint32_t> timeout = std::nullopt) {
  HookAction a;
  a.type = "command";
  a.command = cmd;
  a.timeout = timeout;
  return a;
}

TEST(HookRawText, TomlRoundTripAndItsLosses) {
  HookAction rich = command("echo 'a' \"b\"", 30);
  rich.args = std::vector<std::string>{"-x", "ü"};
  rich.async = true;
  rich.headers = std::map<std::string, std::string>{{"X-A", "1"}};
  rich.input = Json::parse(R"({"keep":[1,2.5,"t"],"gone":null})");
  rich.other["zfuture"] = Json::parse(R"({"deep":{"x":true}})");
  HookAction untyped;
  struct Case {
    const char* name;
    HookGroupBody body;
    HookGroupBody back;  // what reading the text gives
  };
  HookAction rich_back = rich;
  rich_back.input = Json::parse(R"({"keep":[1,2.5,"t"]})");  // nulls do not survive TOML
  const Case cases[] = {
      {"matcher and one command", {"Bash", {command("ls", 30)}}, {"Bash", {command("ls", 30)}}},
      {"no matcher, no actions", {std::nullopt, {}}, {std::nullopt, {}}},
      {"every kind of member", {"", {rich, untyped}}, {"", {rich_back, untyped}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = hook_group_to_toml_text(c.body);
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(hook_group_from_toml_text(text));
    if (HasFailure()) continue;
    EXPECT_EQ(hook_group_from_toml_text(text), c.back) << text;
#ifdef TW_HAVE_TOMLPP
    // An independent reader sees the same values.
    auto doc = toml::parse(text);
    auto* group = doc["group"].as_table();
    ASSERT_NE(group, nullptr) << text;
    EXPECT_EQ(group->contains("matcher"), c.body.matcher.has_value());
    auto* list = (*group)["hooks"].as_array();
    ASSERT_EQ(list ? list->size() : 0u, c.body.actions.size()) << text;
    for (size_t i = 0; i < c.body.actions.size(); ++i) {
      auto& t = *(*list)[i].as_table();
      EXPECT_EQ(t["type"].value<std::string>(), c.body.actions[i].type);
      if (c.body.actions[i].command) { EXPECT_EQ(t["command"].value<std::string>(), *c.body.actions[i].command); }
      if (c.body.actions[i].timeout) { EXPECT_EQ(t["timeout"].value<int64_t>(), *c.body.actions[i].timeout); }
    }
#endif
  }
  const std::string first = hook_group_to_toml_text({"Bash", {command("ls", 30)}});
  EXPECT_LT(first.find("matcher"), first.find("[[group.hooks]]")) << first;
  EXPECT_LT(first.find("type"), first.find("command")) << first;
  EXPECT_LT(first.find("command"), first.find("timeout")) << first;
}

TEST(HookRawText, TomlRefusalsAndDroppedValues) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{"group = { matcher = \"x\" }\n", "缺少 [group] 表(请勿删除这一行标题)"},
                        Case{"other = 1\n", "缺少 [group] 表(请勿删除这一行标题)"},
                        Case{"{\"hooks\":[]}", "解析 TOML 失败: "}}) {
    try {
      hook_group_from_toml_text(c.text);
      ADD_FAILURE() << c.text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.text().rfind(c.error, 0), 0u) << e.text();
    }
  }
  HookGroupBody body = hook_group_from_toml_text(
      "[group]\nmatcher = 5\n[[group.hooks]]\ntimeout = \"30\"\nargs = [\"a\", 1]\n[[group.hooks]]\ntype = \"http\"\nwhen = 1979-05-27T07:32:00Z\n");
  EXPECT_FALSE(body.matcher.has_value());
  ASSERT_EQ(body.actions.size(), 2u);
  EXPECT_EQ(body.actions[0].type, "");
  EXPECT_FALSE(body.actions[0].timeout.has_value());
  EXPECT_EQ(body.actions[0].args, (std::vector<std::string>{"a"}));
  EXPECT_EQ(body.actions[1].other.at("when"), "1979-05-27T07:32:00Z");
}

}  // namespace
}  // namespace tw::hooks
