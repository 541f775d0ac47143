// Hermes hook groups on a config.yaml in a private HOME: listing, create, update and
// delete with their positional ids, and the refusals with their texts.
#include "drivers/hermes/hooks.h"

#include <gtest/gtest.h>

#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::hooks {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

class HermesHooks : public ::testing::Test {
 protected:
  fs::path config() const { return dir_.path() / ".hermes" / "config.yaml"; }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& g : hermes_list_hook_groups()) out.push_back(g.id);
    return out;
  }
  testkit::TempDir dir_{"tw-hermes-hooks"};
  testkit::ScopedEnv home_{"HOME", dir_.path().string()};
};

HookAction command(std::string c, std::optional<uint32_t> timeout = std::nullopt) {
  HookAction a;
  a.type = "command";
  a.command = std::move(c);
  a.timeout = timeout;
  return a;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST_F(HermesHooks, CreateOnAFileWithoutHooks) {
  write_file(config(), "model: {default: m}\n");
  EXPECT_TRUE(hermes_list_hook_groups().empty());
  HookGroup g = hermes_create_hook_group({"pre_tool_call", "Bash", {command("echo hi", 30), command("ignored", 5)}});
  EXPECT_EQ(g.id, "hermes::pre_tool_call::0");
  EXPECT_EQ(Json::parse(hook_group_to_json(g).dump()),
            Json::parse(R"({"id":"hermes::pre_tool_call::0","event":"pre_tool_call","matcher":"Bash",
              "actions":[{"type":"command","command":"echo hi","timeout":30}],"scope":"user",
              "source":{"kind":"user"},"editable":true})"));
  EXPECT_EQ(read_file(config()),
            "model:\n  default: m\nhooks:\n  pre_tool_call:\n    - matcher: Bash\n      command: echo hi\n      timeout: 30\n");
  EXPECT_EQ(hermes_list_hook_groups(), std::vector<HookGroup>{g});
  EXPECT_EQ(read_file(config().string() + ".bak"), "model: {default: m}\n");
}

TEST_F(HermesHooks, MatcherOnlyForToolEventsAndCommandKeptUntrimmed) {
  HookGroup g = hermes_create_hook_group({"on_session_start", "ignored", {command("  run.sh ")}});
  EXPECT_FALSE(g.matcher.has_value());
  HookGroup empty = hermes_create_hook_group({"post_tool_call", "", {command("x")}});
  EXPECT_EQ(empty.matcher, "");
  EXPECT_EQ(read_file(config()),
            "hooks:\n  on_session_start:\n    - command: \"  run.sh \"\n  post_tool_call:\n    - matcher: \"\"\n      command: x\n");
}

TEST_F(HermesHooks, ListingSkipsItemsThatAreNotEntriesButCountsThem) {
  write_file(config(),
             "hooks:\n"
             "  pre_llm_call: [just a string, {timeout: 5}, {command: '   ', timeout: -1, matcher: 7}, {command: ok, timeout: 10}]\n"
             "  post_llm_call: not a list\n"
             "  7: [{command: numeric event}]\n");
  auto groups = hermes_list_hook_groups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].id, "hermes::pre_llm_call::2");
  EXPECT_FALSE(groups[0].matcher.has_value());
  EXPECT_FALSE(groups[0].actions[0].timeout.has_value());
  EXPECT_EQ(groups[1].id, "hermes::pre_llm_call::3");
  EXPECT_EQ(groups[1].actions[0].timeout, 10u);
  EXPECT_EQ(groups[2].id, "hermes::::0");
}

TEST_F(HermesHooks, DeleteAndUpdateRenumberAndMove) {
  for (auto c : {"a", "b", "c"}) hermes_create_hook_group({"pre_tool_call", std::nullopt, {command(c)}});
  hermes_create_hook_group({"post_llm_call", std::nullopt, {command("z")}});
  hermes_delete_hook_group("hermes::pre_tool_call::0");
  EXPECT_EQ(ids(), (std::vector<std::string>{"hermes::pre_tool_call::0", "hermes::pre_tool_call::1",
                                             "hermes::post_llm_call::0"}));
  EXPECT_EQ(hermes_list_hook_groups()[0].actions[0].command, "b");

  HookGroup moved = hermes_update_hook_group("hermes::pre_tool_call::1", {"post_llm_call", "m", {command("c2")}});
  EXPECT_EQ(moved.id, "hermes::post_llm_call::1");
  EXPECT_FALSE(moved.matcher.has_value());
  HookGroup same = hermes_update_hook_group("hermes::pre_tool_call::0", {"pre_tool_call", "*", {command("b2", 1)}});
  EXPECT_EQ(same.id, "hermes::pre_tool_call::0");
  EXPECT_EQ(read_file(config()),
            "hooks:\n  pre_tool_call:\n    - matcher: \"*\"\n      command: b2\n      timeout: 1\n"
            "  post_llm_call:\n    - command: z\n    - command: c2\n");
  // Moving the last entry of an event away removes the event; the last event moves in.
  hermes_update_hook_group("hermes::pre_tool_call::0", {"subagent_stop", std::nullopt, {command("b3")}});
  EXPECT_EQ(read_file(config()),
            "hooks:\n  post_llm_call:\n    - command: z\n    - command: c2\n  subagent_stop:\n    - command: b3\n");
  hermes_delete_hook_group("hermes::subagent_stop::0");
  hermes_delete_hook_group("hermes::post_llm_call::0");
  hermes_delete_hook_group("hermes::post_llm_call::0");
  EXPECT_EQ(read_file(config()), "hooks:\n  {}\n");
}

TEST_F(HermesHooks, Refusals) {
  write_file(config(), "hooks:\n  pre_tool_call: [{command: a}]\n  on_session_end: {}\n");
  const std::string before = read_file(config());
  struct Case {
    std::string name;
    std::function<void()> op;
    std::string error;
  };
  const Case cases[] = {
      {"other family's event", [] { hermes_create_hook_group({"PreToolUse", std::nullopt, {command("x")}}); },
       "invalid input: 不支持的 hermes 钩子事件: PreToolUse"},
      {"no action", [] { hermes_create_hook_group({"pre_tool_call", std::nullopt, {}}); },
       "invalid input: 至少需要一个动作"},
      {"blank command", [] { hermes_create_hook_group({"pre_tool_call", std::nullopt, {command(" \t")}}); },
       "invalid input: command 不能为空"},
      {"event value not a list", [] { hermes_create_hook_group({"on_session_end", std::nullopt, {command("x")}}); },
       "invalid input: hooks.on_session_end 不是列表"},
      {"kimi id", [] { hermes_delete_hook_group("kimi::pre_tool_call::0"); }, "invalid input: 非法 id: kimi::pre_tool_call::0"},
      {"two parts", [] { hermes_delete_hook_group("hermes::pre_tool_call"); }, "invalid input: 非法 id: hermes::pre_tool_call"},
      {"index not a number", [] { hermes_delete_hook_group("hermes::pre_tool_call::x"); },
       "invalid input: 非法 id: hermes::pre_tool_call::x"},
      {"index at the end", [] { hermes_delete_hook_group("hermes::pre_tool_call::1"); },
       "invalid input: hooks 索引越界: hermes::pre_tool_call::1"},
      {"absent event", [] { hermes_delete_hook_group("hermes::pre_verify::0"); },
       "invalid input: hooks 组不存在: hermes::pre_verify::0"},
      {"update past the end", [] { hermes_update_hook_group("hermes::pre_tool_call::5", {"pre_tool_call", std::nullopt, {command("x")}}); },
       "invalid input: hooks 索引越界: hermes::pre_tool_call::5"},
      {"move into a non-list", [] { hermes_update_hook_group("hermes::pre_tool_call::0", {"on_session_end", std::nullopt, {command("x")}}); },
       "invalid input: hooks.on_session_end 不是列表"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.op), c.error);
    EXPECT_EQ(read_file(config()), before);
  }
  write_file(config(), "hooks: [a]\n");
  EXPECT_EQ(error_of([] { hermes_list_hook_groups(); }), "invalid input: config.yaml 的 hooks 块不是 mapping");
}

// The family editor keeps every edit at the user level: another scope is refused before
// the file is read, and the user's scope edits config.yaml.
TEST_F(HermesHooks, EditorRefusesEveryScopeButTheUsers) {
  const HookFamilyEditor editor = hermes_hook_editor();
  write_file(config(), "hooks:\n  pre_tool_call: [{command: a}]\n");
  const std::string before = read_file(config());
  const HookGroupInput in{"post_tool_call", std::nullopt, {command("b")}};
  for (HookScope scope : {HookScope::kProjectShared, HookScope::kProjectLocal}) {
    SCOPED_TRACE(static_cast<int>(scope));
    const std::string refused = "invalid input: Hermes hooks 仅用户级(~/.hermes/config.yaml)";
    EXPECT_EQ(error_of([&] { editor.create(scope, std::nullopt, in); }), refused);
    EXPECT_EQ(error_of([&] { editor.update(scope, std::nullopt, "hermes::pre_tool_call::0", in); }), refused);
    EXPECT_EQ(error_of([&] { editor.remove(scope, std::nullopt, "hermes::pre_tool_call::0"); }), refused);
    EXPECT_EQ(read_file(config()), before);
  }
  EXPECT_EQ(editor.create(HookScope::kUser, std::nullopt, in).id, "hermes::post_tool_call::0");
  EXPECT_EQ(editor.update(HookScope::kUser, std::nullopt, "hermes::pre_tool_call::0", in).id,
            "hermes::post_tool_call::1");
  editor.remove(HookScope::kUser, std::nullopt, "hermes::post_tool_call::0");
  EXPECT_EQ(ids(), std::vector<std::string>{"hermes::post_tool_call::0"});
  EXPECT_EQ(editor.list(std::nullopt), hermes_list_hook_groups());
}

}  // namespace
}  // namespace tw::hooks
