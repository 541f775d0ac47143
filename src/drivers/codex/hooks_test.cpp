#include <gtest/gtest.h>

#include <thread>

#include "base/core/core.h"
#include "drivers/codex/hooks.h"
#include "support/testkit.h"

namespace tw::hooks {
namespace {

namespace fs = std::filesystem;
using config_files::TomlDocument;

// A user config.toml as people write it: comments, a bare [hooks] line, a comment above
// each handler, other tables around.
const std::string kUserConfig = R"(# Codex settings
model = "gpt-5"   # keep me

[hooks]

# stop group
[[hooks.Stop]]
matcher = "Bash"

# first handler
[[hooks.Stop.hooks]]
type = "command"
command = "echo one"
timeout = 5

# second handler
[[hooks.Stop.hooks]]
type = "command"
command = "echo two"

[[hooks.Stop]]

[[hooks.Stop.hooks]]
type = "http"
url = "http://127.0.0.1:9/h"
custom = { a = 1 }

[[hooks.Stop]]
[[hooks.Stop.hooks]]
type = "prompt"
prompt = "third"

[profiles.fast]
model = "gpt-5-mini"
)";

HookAction command_action(std::string cmd) {
  HookAction a;
  a.type = "command";
  a.command = std::move(cmd);
  return a;
}

struct CodexHome {
  testkit::TempDir dir{"tw-codex-hooks"};
  testkit::ScopedEnv env{"CODEX_HOME", (dir.path() / "home").string()};
  fs::path config() const { return dir.path() / "home" / "config.toml"; }
  fs::path workspace() const { return dir.path() / "ws"; }
  fs::path project_config() const { return workspace() / ".codex" / "config.toml"; }
};

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.text();
  }
  return "";
}

// Each case is one handler table of a group written as TOML, read as settings.json would
// hold it.
TEST(CodexHooks, HandlerFromToml) {
  struct Case {
    const char* name;
    const char* toml;
    const char* json;
  };
  const Case cases[] = {
      {"command handler", R"t(type = "command"
command = "./check.sh"
timeout = 30
async = true
statusMessage = "检查中"
if = "Bash(git *)"
)t",
       R"t({"type":"command","command":"./check.sh","timeout":30,"async":true,"statusMessage":"检查中","if":"Bash(git *)"})t"},
      {"timeout minus one", "type = \"command\"\ntimeout = -1\n", R"({"type":"command"})"},
      {"timeout five billion", "type = \"command\"\ntimeout = 5000000000\n", R"({"type":"command"})"},
      {"timeout as text", "type = \"command\"\ntimeout = \"30\"\n", R"({"type":"command"})"},
      {"largest timeout", "timeout = 4294967295\n", R"({"type":"","timeout":4294967295})"},
      {"args keep only strings", "type = \"command\"\nargs = [\"-v\", 3, \"x\"]\n", R"({"type":"command","args":["-v","x"]})"},
      {"args as one string", "type = \"command\"\nargs = \"-v\"\n", R"({"type":"command"})"},
      {"type not a string", "type = 1\ncommand = 2\n", R"({"type":""})"},
      {"inline headers keep only strings", "type = \"http\"\nurl = \"http://127.0.0.1:9/h\"\nheaders = { A = \"1\", B = 2 }\n",
       R"({"type":"http","url":"http://127.0.0.1:9/h","headers":{"A":"1"}})"},
      {"headers as a section", "type = \"http\"\n[headers]\nA = \"1\"\n", R"({"type":"http"})"},
      {"headers as dotted keys", "type = \"http\"\nheaders.A = \"1\"\n", R"({"type":"http"})"},
      {"mcp tool with input", "type = \"mcp_tool\"\nserver = \"s\"\ntool = \"t\"\ninput = { path = \"a\", n = [1, 2.5, true] }\n",
       R"({"type":"mcp_tool","server":"s","tool":"t","input":{"path":"a","n":[1,2.5,true]}})"},
      {"input as a section", "type = \"mcp_tool\"\n[input]\npath = \"a\"\n", R"({"type":"mcp_tool"})"},
      {"scalar input", "input = 7\n", R"({"type":"","input":7})"},
      {"prompt, model and env list", "type = \"agent\"\nprompt = \"p\"\nmodel = \"m\"\nallowedEnvVars = [\"HOME\", false]\nasyncRewake = false\n",
       R"({"type":"agent","prompt":"p","model":"m","allowedEnvVars":["HOME"],"asyncRewake":false})"},
      {"other keys carried, sections dropped", R"(type = "command"
note = "kept"
weight = 2
when = 1979-05-27T07:32:00Z
big = inf
list = [{ a = 1 }]
[extra]
x = 1
[[many]]
y = 2
)",
       R"({"type":"command","note":"kept","weight":2,"when":"1979-05-27T07:32:00Z","big":null,"list":[{"a":1}]})"},
      {"windows command and shell", "commandWindows = \"a.cmd\"\nshell = \"bash\"\n", R"({"type":"","commandWindows":"a.cmd","shell":"bash"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = TomlDocument::parse(c.toml);
    auto root = doc.get({});
    ASSERT_TRUE(root);
    EXPECT_EQ(Json(hook_action_to_ordered_json(hook_action_from_toml(*root))), Json::parse(c.json));
  }

  // A group's array of handler tables gives one handler per table, in order.
  auto doc = TomlDocument::parse(
      "[[hooks.PreToolUse]]\nmatcher = \"Bash\"\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\ncommand = \"a\"\n"
      "[[hooks.PreToolUse.hooks]]\ntype = 5\n");
  auto handlers = doc.get({"hooks", "PreToolUse", 0, "hooks"});
  ASSERT_TRUE(handlers && handlers->is_array_of_tables());
  std::vector<HookAction> read;
  for (const auto& t : handlers->elements()) read.push_back(hook_action_from_toml(t));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].command, "a");
  EXPECT_EQ(read[1], HookAction{});
}

TEST(CodexHooks, ListsUserThenProjectGroups) {
  CodexHome home;
  testkit::write_file(home.config(), kUserConfig);
  testkit::write_file(home.project_config(), "[[hooks.PreToolUse]]\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\n");
  auto groups = list_codex_hook_groups(home.workspace());
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].id, "user::Stop::0");
  EXPECT_EQ(groups[0].matcher, "Bash");
  ASSERT_EQ(groups[0].actions.size(), 2u);
  EXPECT_EQ(groups[0].actions[0].timeout, 5u);
  EXPECT_EQ(groups[1].id, "user::Stop::1");
  EXPECT_FALSE(groups[1].matcher);
  EXPECT_EQ(groups[1].actions[0].other.at("custom"), Json::parse(R"({"a":1})"));
  EXPECT_EQ(groups[2].id, "user::Stop::2");
  EXPECT_EQ(groups[3].id, "project_shared::PreToolUse::0");
  EXPECT_EQ(groups[3].scope, HookScope::kProjectShared);
  EXPECT_EQ(groups[3].source, (HookSource{HookSource::Kind::kProjectShared, {}}));
  // Without a workspace only the user file is read.
  EXPECT_EQ(list_codex_hook_groups(std::nullopt).size(), 3u);
}

TEST(CodexHooks, BadFilesListWhatTheyCan) {
  CodexHome home;
  struct Case {
    const char* name;
    std::string user;
    size_t groups;  // user groups listed
  };
  const Case cases[] = {
      {"no file", "", 0},
      {"not TOML", "[hooks\n", 0},
      {"hooks is a string", "hooks = \"x\"\n", 0},
      {"hooks is an inline table", "hooks = { Stop = [] }\n", 0},
      {"event as an inline array of inline tables", "[hooks]\nStop = [{ hooks = [] }]\n", 0},
      {"group without hooks", "[[hooks.Stop]]\nmatcher = 1\n", 1},
  };
  testkit::write_file(home.project_config(), "[[hooks.Stop]]\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.config());
    if (!c.user.empty()) testkit::write_file(home.config(), c.user);
    auto groups = list_codex_hook_groups(home.workspace());
    ASSERT_EQ(groups.size(), c.groups + 1);
    EXPECT_EQ(groups.back().id, "project_shared::Stop::0");
    if (c.groups) {
      EXPECT_FALSE(groups[0].matcher);
      EXPECT_TRUE(groups[0].actions.empty());
    }
  }
}

TEST(CodexHooks, EditsKeepEveryUntouchedByte) {
  CodexHome home;
  HookAction one = command_action("echo ONE");
  one.timeout = 7;
  HookAction two = command_action("echo TWO");
  struct Case {
    const char* name;
    std::function<std::string()> edit;  // returns the answered id
    std::string id;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"create a new event",
       [&] { return create_codex_hook_group(HookScope::kUser, std::nullopt, {"PreToolUse", "Edit", {one}}).id; },
       "user::PreToolUse::0", R"(# Codex settings
model = "gpt-5"   # keep me

# stop group
[[hooks.Stop]]
matcher = "Bash"

# first handler
[[hooks.Stop.hooks]]
type = "command"
command = "echo one"
timeout = 5

# second handler
[[hooks.Stop.hooks]]
type = "command"
command = "echo two"

[[hooks.Stop]]

[[hooks.Stop.hooks]]
type = "http"
url = "http://127.0.0.1:9/h"
custom = { a = 1 }

[[hooks.Stop]]
[[hooks.Stop.hooks]]
type = "prompt"
prompt = "third"

[[hooks.PreToolUse]]
matcher = "Edit"

[[hooks.PreToolUse.hooks]]
type = "command"
command = "echo ONE"
timeout = 7

[profiles.fast]
model = "gpt-5-mini"
)"},
      {"create appends to an event",
       [&] { return create_codex_hook_group(HookScope::kUser, std::nullopt, {"Stop", std::nullopt, {two}}).id; },
       "user::Stop::3", R"(# Codex settings
model = "gpt-5"   # keep me

# stop group
[[hooks.Stop]]
matcher = "Bash"

# first handler
[[hooks.Stop.hooks]]
type = "command"
command = "echo one"
timeout = 5

# second handler
[[hooks.Stop.hooks]]
type = "command"
command = "echo two"

[[hooks.Stop]]

[[hooks.Stop.hooks]]
type = "http"
url = "http://127.0.0.1:9/h"
custom = { a = 1 }

[[hooks.Stop]]
[[hooks.Stop.hooks]]
type = "prompt"
prompt = "third"

[[hooks.Stop]]

[[hooks.Stop.hooks]]
type = "command"
command = "echo TWO"

[profiles.fast]
model = "gpt-5-mini"
)"},
      {"update in place, same handler count",
       [&] { return update_codex_hook_group(HookScope::kUser, std::nullopt, "user::Stop::0", {"Stop", "Read", {one, two}}).id; },
       "user::Stop::0", R"(# Codex settings
model = "gpt-5"   # keep me

[hooks]

# stop group
[[hooks.Stop]]
matcher = "Read"

# first handler
[[hooks.Stop.hooks]]
type = "command"
command = "echo ONE"
timeout = 7

# second handler
[[hooks.Stop.hooks]]
type = "command"
command = "echo TWO"

[[hooks.Stop]]

[[hooks.Stop.hooks]]
type = "http"
url = "http://127.0.0.1:9/h"
custom = { a = 1 }

[[hooks.Stop]]
[[hooks.Stop.hooks]]
type = "prompt"
prompt = "third"

[profiles.fast]
model = "gpt-5-mini"
)"},
      {"update in place, fewer handlers, no matcher",
       [&] { return update_codex_hook_group(HookScope::kUser, std::nullopt, "user::Stop::0", {"Stop", std::nullopt, {two}}).id; },
       "user::Stop::0", R"(# Codex settings
model = "gpt-5"   # keep me

[hooks]

# stop group
[[hooks.Stop]]

[[hooks.Stop.hooks]]
type = "command"
command = "echo TWO"

[[hooks.Stop]]

[[hooks.Stop.hooks]]
type = "http"
url = "http://127.0.0.1:9/h"
custom = { a = 1 }

[[hooks.Stop]]
[[hooks.Stop.hooks]]
type = "prompt"
prompt = "third"

[profiles.fast]
model = "gpt-5-mini"
)"},
      {"update moves to another event",
       [&] { return update_codex_hook_group(HookScope::kUser, std::nullopt, "user::Stop::1", {"SessionStart", std::nullopt, {two}}).id; },
       "user::SessionStart::0", R"(# Codex settings
model = "gpt-5"   # keep me

# stop group
[[hooks.Stop]]
matcher = "Bash"

# first handler
[[hooks.Stop.hooks]]
type = "command"
command = "echo one"
timeout = 5

# second handler
[[hooks.Stop.hooks]]
type = "command"
command = "echo two"

[[hooks.Stop]]
[[hooks.Stop.hooks]]
type = "prompt"
prompt = "third"

[[hooks.SessionStart]]

[[hooks.SessionStart.hooks]]
type = "command"
command = "echo TWO"

[profiles.fast]
model = "gpt-5-mini"
)"},
      {"delete the first group",
       [&] { delete_codex_hook_group(HookScope::kUser, std::nullopt, "user::Stop::0"); return std::string("user::Stop::0"); },
       "user::Stop::0", R"(# Codex settings
model = "gpt-5"   # keep me

[hooks]

[[hooks.Stop]]

[[hooks.Stop.hooks]]
type = "http"
url = "http://127.0.0.1:9/h"
custom = { a = 1 }

[[hooks.Stop]]
[[hooks.Stop.hooks]]
type = "prompt"
prompt = "third"

[profiles.fast]
model = "gpt-5-mini"
)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::write_file(home.config(), kUserConfig);
    list_codex_hook_groups(std::nullopt);  // ids come from a listing of the file as it now is
    EXPECT_EQ(c.edit(), c.id);
    std::string after = testkit::read_file(home.config());
    EXPECT_EQ(after, c.after) << "=====\n" << after << "=====";
  }
}

TEST(CodexHooks, RefusalsLeaveTheFileAlone) {
  CodexHome home;
  HookAction cmd = command_action("c");
  struct Case {
    const char* name;
    std::string file;
    std::function<void()> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"project-local scope", "", [&] { create_codex_hook_group(HookScope::kProjectLocal, home.workspace(), {"Stop", {}, {cmd}}); },
       "Codex 不支持仅本机项目钩子"},
      {"project scope without a workspace", "", [&] { delete_codex_hook_group(HookScope::kProjectShared, std::nullopt, "project_shared::Stop::0"); },
       "项目范围需要激活工作区"},
      {"invalid group", "", [&] { create_codex_hook_group(HookScope::kUser, std::nullopt, {"Stop", {}, {command_action(" ")}}); },
       "command 类型必须填写 command 字段"},
      {"hooks is a string", "hooks = \"x\"\n", [&] { create_codex_hook_group(HookScope::kUser, std::nullopt, {"Stop", {}, {cmd}}); },
       "config.toml 的 hooks 不是表"},
      {"hooks is an inline table", "hooks = {}\r\n", [&] { create_codex_hook_group(HookScope::kUser, std::nullopt, {"Stop", {}, {cmd}}); },
       "config.toml 的 hooks 不是表"},
      {"event is an inline array", "[hooks]\nStop = [{ matcher = \"x\" }]\n",
       [&] { create_codex_hook_group(HookScope::kUser, std::nullopt, {"Stop", {}, {cmd}}); }, "hooks.Stop 不是 array of tables"},
      {"delete from an inline array", "[hooks]\nStop = [{ matcher = \"x\" }]\n",
       [&] { delete_codex_hook_group(HookScope::kUser, std::nullopt, "user::Stop::0"); }, "hooks.Stop 不存在"},
      {"update of an inline array", "[hooks]\nStop = [{ matcher = \"x\" }]\n",
       [&] { update_codex_hook_group(HookScope::kUser, std::nullopt, "user::Stop::0", {"Stop", {}, {cmd}}); }, "hooks.Stop 不存在"},
      {"no hooks table", "model = \"m\"", [&] { delete_codex_hook_group(HookScope::kUser, std::nullopt, "user::Stop::0"); },
       "hooks 表不存在"},
      {"index past the end", kUserConfig, [&] { delete_codex_hook_group(HookScope::kUser, std::nullopt, "user::Stop::3"); },
       "hooks.Stop[3] 不存在"},
      {"id of another scope", kUserConfig, [&] { delete_codex_hook_group(HookScope::kUser, std::nullopt, "project_shared::Stop::0"); },
       "id 与 scope 不匹配"},
      {"malformed id", kUserConfig, [&] { delete_codex_hook_group(HookScope::kUser, std::nullopt, "user::Stop"); },
       "非法 id: user::Stop"},
      {"move into an inline array", "[hooks]\nB = [{ matcher = \"x\" }]\n[[hooks.A]]\n",
       [&] { update_codex_hook_group(HookScope::kUser, std::nullopt, "user::A::0", {"B", {}, {cmd}}); }, "hooks.B 不是 array of tables"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.config());
    if (!c.file.empty()) testkit::write_file(home.config(), c.file);
    EXPECT_EQ(error_text(c.edit), c.error);
    EXPECT_EQ(fs::exists(home.config()), !c.file.empty());
    if (!c.file.empty()) { EXPECT_EQ(testkit::read_file(home.config()), c.file); }
  }
}

TEST(CodexHooks, LineEndsAndNewFiles) {
  CodexHome home;
  HookAction a = command_action("c");
  a.input = Json::parse(R"({"k":[1,null,"x"],"n":null})");
  a.other["zeta"] = nullptr;
  a.other["alpha"] = Json::parse("18446744073709551615");
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"no file", std::nullopt,
       "[[hooks.Stop]]\n\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"c\"\ninput = { k = [1, \"x\"] }\n"
       "alpha = 18446744073709551616.0\n"},
      {"CRLF without a final line end", "# c\r\nmodel = \"m\"",
       "# c\r\nmodel = \"m\"\r\n\r\n[[hooks.Stop]]\r\n\r\n[[hooks.Stop.hooks]]\r\ntype = \"command\"\r\ncommand = \"c\"\r\n"
       "input = { k = [1, \"x\"] }\r\nalpha = 18446744073709551616.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.config());
    if (c.before) testkit::write_file(home.config(), *c.before);
    create_codex_hook_group(HookScope::kUser, std::nullopt, {"Stop", std::nullopt, {a}});
    EXPECT_EQ(testkit::read_file(home.config()), c.after);
    auto listed = list_codex_hook_groups(std::nullopt);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].actions[0].input, Json::parse(R"({"k":[1,"x"]})"));
  }
}

TEST(CodexHooks, IdsAfterDeletesAndMoves) {
  CodexHome home;
  auto commands = [&] {
    std::vector<std::string> out;
    for (const auto& g : list_codex_hook_groups(home.workspace())) out.push_back(g.id + "=" + *g.actions[0].command);
    return out;
  };
  for (const char* c : {"a", "b", "c"}) {
    create_codex_hook_group(HookScope::kProjectShared, home.workspace(), {"Stop", std::nullopt, {command_action(c)}});
  }
  delete_codex_hook_group(HookScope::kProjectShared, home.workspace(), "project_shared::Stop::0");
  EXPECT_EQ(commands(), (std::vector<std::string>{"project_shared::Stop::0=b", "project_shared::Stop::1=c"}));
  auto moved = update_codex_hook_group(HookScope::kProjectShared, home.workspace(), "project_shared::Stop::0",
                                       {"Start", "m", {command_action("b2")}});
  EXPECT_EQ(moved.id, "project_shared::Start::0");
  EXPECT_EQ(commands(), (std::vector<std::string>{"project_shared::Stop::0=c", "project_shared::Start::0=b2"}));
  delete_codex_hook_group(HookScope::kProjectShared, home.workspace(), "project_shared::Stop::0");
  // The last group of an event takes the event's key with it.
  EXPECT_EQ(testkit::read_file(home.project_config()).find("Stop"), std::string::npos);
}

TEST(CodexHooks, ConcurrentEditsOfOneFileAllLand) {
  CodexHome home;
  testkit::write_file(home.config(), kUserConfig);
  constexpr int kPerThread = 15;
  auto worker = [&](std::string event) {
    for (int i = 0; i < kPerThread; ++i) {
      create_codex_hook_group(HookScope::kUser, std::nullopt, {event, std::nullopt, {command_action(std::to_string(i))}});
    }
  };
  std::thread a(worker, "A"), b(worker, "B");
  a.join();
  b.join();
  size_t count_a = 0, count_b = 0;
  for (const auto& g : list_codex_hook_groups(std::nullopt)) {
    count_a += g.event == "A";
    count_b += g.event == "B";
  }
  EXPECT_EQ(count_a, kPerThread);
  EXPECT_EQ(count_b, kPerThread);
  EXPECT_EQ(testkit::read_file(home.config()).rfind(kUserConfig.substr(0, 45), 0), 0u);
}

}  // namespace
}  // namespace tw::hooks
