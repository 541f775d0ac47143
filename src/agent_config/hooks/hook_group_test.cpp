#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_config/hooks/hooks.h"
#include "base/core/core.h"

namespace tw::hooks {
namespace {

template <class F>
std::string invalid_text(F f) {
  try {
    f();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kInvalid);
    return e.text();
  }
  return "";
}

TEST(HookGroupId, ParseTable) {
  struct Case {
    const char* id;
    std::optional<HookGroupId> parsed;
  };
  const Case cases[] = {
      {"user::PreToolUse::0", HookGroupId{"user", "PreToolUse", 0}},
      {"project_shared::Stop::+12", HookGroupId{"project_shared", "Stop", 12}},
      {"::::0", HookGroupId{"", "", 0}},
      {"user::Stop::18446744073709551615", HookGroupId{"user", "Stop", 18446744073709551615ull}},
      {"user::Stop::18446744073709551616", std::nullopt},
      {"user::Stop", std::nullopt},
      {"user::Stop::-1", std::nullopt},
      {"user::Stop::1 ", std::nullopt},
      {"user::Stop::", std::nullopt},
      {"user::Stop::+", std::nullopt},
      {"user::Stop::++1", std::nullopt},
      {"plugin_a::b::Stop::0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.parsed) {
      EXPECT_EQ(parse_hook_group_id(c.id), *c.parsed);
    } else {
      EXPECT_EQ(invalid_text([&] { parse_hook_group_id(c.id); }), std::string("非法 id: ") + c.id);
    }
  }
  EXPECT_EQ(format_hook_group_id("user", "Stop", 2), "user::Stop::2");
}

TEST(HookGroupId, SourceKeys) {
  EXPECT_EQ(hook_source_key(hook_source_of_scope(HookScope::kUser)), "user");
  EXPECT_EQ(hook_source_key(hook_source_of_scope(HookScope::kProjectShared)), "project_shared");
  EXPECT_EQ(hook_source_key(hook_source_of_scope(HookScope::kProjectLocal)), "project_local");
  EXPECT_EQ(hook_source_key({HookSource::Kind::kManaged, {}}), "managed");
  EXPECT_EQ(hook_source_key({HookSource::Kind::kPlugin, "lint"}), "plugin_lint");
}

HookAction action(std::string type) {
  HookAction a;
  a.type = std::move(type);
  return a;
}

TEST(ValidateHookGroup, FirstFailingActionDecides) {
  HookAction cmd = action("command");
  cmd.command = "echo";
  HookAction mcp_no_tool = action("mcp_tool");
  mcp_no_tool.server = "s";
  HookAction http_blank = action("http");
  http_blank.url = " ";
  HookAction prompt_ok = action("agent");
  prompt_ok.prompt = "p";
  struct Case {
    const char* name;
    std::string event;
    std::vector<HookAction> actions;
    std::string error;
  };
  const Case cases[] = {
      {"blank event even with good actions", "  ", {cmd}, "event 不能为空"},
      {"no actions", "Stop", {}, "至少需要一个动作"},
      {"mcp_tool before http", "Stop", {cmd, mcp_no_tool, http_blank}, "mcp_tool 类型必须填写 server 和 tool 字段"},
      {"http url of one space", "Stop", {http_blank}, "http 类型必须填写 url 字段"},
      {"prompt missing", "Stop", {action("prompt")}, "prompt/agent 类型必须填写 prompt 字段"},
      {"command missing", "Stop", {action("command")}, "command 类型必须填写 command 字段"},
      {"upper-case type needs nothing", "Stop", {action("HTTP")}, ""},
      {"empty type needs nothing", "Stop", {action("")}, ""},
      {"valid", "Stop", {cmd, prompt_ok}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invalid_text([&] { validate_hook_group(c.event, c.actions); }), c.error);
  }
}

TEST(HookGroupJson, ActionReadingRefusesWrongKinds) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"no type reads as empty", R"({"command":"x"})", true},
      {"null type", R"({"type":null})", false},
      {"timeout max", R"({"type":"command","timeout":4294967295})", true},
      {"timeout too large", R"({"type":"command","timeout":4294967296})", false},
      {"timeout negative", R"({"type":"command","timeout":-1})", false},
      {"timeout fraction", R"({"type":"command","timeout":1.5})", false},
      {"args with a number", R"({"type":"command","args":["a",1]})", false},
      {"headers with a number", R"({"type":"http","headers":{"a":1}})", false},
      {"null optional members", R"({"type":"command","statusMessage":null,"headers":null,"input":null})", true},
      {"not an object", R"(["command"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = Json::parse(c.json);
    if (c.ok) {
      EXPECT_NO_THROW(hook_action_from_json(j));
    } else {
      EXPECT_FALSE(invalid_text([&] { hook_action_from_json(j); }).empty());
    }
  }
  HookAction a = hook_action_from_json(Json::parse(R"({"command":"x","zz":{"a":[1]},"aa":null,"statusMessage":null})"));
  EXPECT_EQ(a.type, "");
  EXPECT_FALSE(a.status_message);
  EXPECT_EQ(a.other.size(), 2u);
  EXPECT_EQ(Json(hook_action_to_ordered_json(a)),
            Json::parse(R"({"type":"","command":"x","aa":null,"zz":{"a":[1]}})"));
}

TEST(HookGroupJson, InputAndGroup) {
  EXPECT_EQ(invalid_text([] { hook_group_input_from_json(Json::parse(R"({"event":"Stop"})")); }),
            "missing field `actions`");
  HookGroupInput in = hook_group_input_from_json(
      Json::parse(R"({"event":"Stop","matcher":null,"actions":[{"type":"command","command":"c"}],"x":1})"));
  EXPECT_EQ(in.event, "Stop");
  EXPECT_FALSE(in.matcher);
  ASSERT_EQ(in.actions.size(), 1u);
  EXPECT_EQ(hook_group_input_from_json(Json::parse(R"(["Stop","Bash",[]])")),
            (HookGroupInput{"Stop", "Bash", {}}));

  HookGroup g{"plugin_x::Stop::0", "Stop", std::nullopt, in.actions, HookScope::kUser,
              HookSource{HookSource::Kind::kPlugin, "x"}, false};
  EXPECT_EQ(hook_group_to_json(g).dump(),
            R"({"id":"plugin_x::Stop::0","event":"Stop","actions":[{"type":"command","command":"c"}],"scope":"user",)"
            R"("source":{"kind":"plugin","name":"x"},"editable":false})");
  // Replies keep the declared member order, then the further keys by name.
  HookAction a = hook_action_from_json(Json::parse(R"({"zz":[1],"command":"c","type":"command","aa":{"b":1},"timeout":3})"));
  EXPECT_EQ(hook_action_to_ordered_json(a).dump(), R"({"type":"command","command":"c","timeout":3,"aa":{"b":1},"zz":[1]})");
  EXPECT_EQ(hook_scope_from_name("projectShared"), HookScope::kProjectShared);
  EXPECT_FALSE(invalid_text([] { hook_scope_from_name("ProjectShared"); }).empty());
}

}  // namespace
}  // namespace tw::hooks
