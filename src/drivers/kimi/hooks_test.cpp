#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "drivers/kimi/kimi.h"
#include "support/testkit.h"

namespace tw::kimi {
namespace {

using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

// A config.toml shaped like a real one: comments, other tables before, between and after
// the hooks, a table that is not an entry, and a user's own key inside an entry.
const std::string kConfig =
    "# Kimi Code settings\n"
    "default_model = \"kimi-k2\"  # chosen by hand\n"
    "\n"
    "[[hooks]]\n"
    "# format before writing\n"
    "event = \"PreToolUse\"\n"
    "matcher = \"Write|Edit\"\n"
    "command = \"fmt.sh\"\n"
    "timeout = 30\n"
    "note = \"mine\"\n"
    "\n"
    "[models.kimi]\n"
    "max_context = 262144\n"
    "\n"
    "[[hooks]]\n"
    "event = \"Stop\"\n"
    "# no command: not an entry\n"
    "\n"
    "[[hooks]]\n"
    "event = \"Stop\"\n"
    "command = \"notify-send done\"\n"
    "timeout = 1.5\n"
    "\n"
    "[mcp]\n"
    "enabled = true\n";

std::string err(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "ok";
}

// Every [[hooks]] entry as toml++ reads the file: event|matcher|command|timeout.
std::vector<std::string> tomlpp_entries(const std::string& text) {
  std::vector<std::string> out;
  auto doc = toml::parse(text);
  if (auto* arr = doc["hooks"].as_array()) {
    for (auto& t : *arr) {
      auto* tbl = t.as_table();
      if (!tbl) continue;
      auto ev = (*tbl)["event"].value<std::string>();
      auto cmd = (*tbl)["command"].value<std::string>();
      if (!ev || !cmd || ev->empty() || cmd->empty()) continue;
      auto m = (*tbl)["matcher"].value<std::string>();
      auto to = (*tbl)["timeout"].value<int64_t>();
      out.push_back(*ev + "|" + m.value_or("-") + "|" + *cmd + "|" + (to ? std::to_string(*to) : "-"));
    }
  }
  return out;
}

std::vector<std::string> listed() {
  std::vector<std::string> out;
  for (const auto& g : kimi_hook_groups(kimi_list_hook_groups())) {
    out.push_back(g.id + "|" + g.matcher.value_or("-") + "|" + g.actions[0].command.value_or("") + "|" +
                  (g.actions[0].timeout ? std::to_string(*g.actions[0].timeout) : "-"));
  }
  return out;
}

class KimiHooks : public ::testing::Test {
 protected:
  fs::path file() const { return home_ / "config.toml"; }
  TempDir home_;
  ScopedEnv env_{"KIMI_CODE_HOME", home_.path().string()};
};

TEST_F(KimiHooks, EditsKeepEveryOtherByte) {
  for (bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CRLF" : "LF");
    auto eol = [&](std::string s) {
      if (!crlf) return s;
      std::string out;
      for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
      return out;
    };
    write_file(file(), eol(kConfig));
    EXPECT_EQ(listed(), (std::vector<std::string>{"kimi::PreToolUse::0|Write|Edit|fmt.sh|30", "kimi::Stop::1|-|notify-send done|-"}));

    // Update the second entry: only its own lines change.
    kimi_update_hook_group(1, "Stop", {"Stop", std::string(""), "say done", 5});
    std::string expected = kConfig;
    expected.replace(expected.find("command = \"notify-send done\"\ntimeout = 1.5\n"),
                     std::string("command = \"notify-send done\"\ntimeout = 1.5\n").size(),
                     "command = \"say done\"\ntimeout = 5\nmatcher = \"\"\n");  // a new key goes last
    EXPECT_EQ(read_file(file()), eol(expected));
    EXPECT_EQ(tomlpp_entries(read_file(file())),
              (std::vector<std::string>{"PreToolUse|Write|Edit|fmt.sh|30", "Stop||say done|5"}));

    // Create appends after the last table of the array; the id is the count before it.
    EXPECT_EQ(kimi_create_hook_group({"SessionStart", std::nullopt, "echo hi", std::nullopt}), 2u);
    EXPECT_EQ(listed().back(), "kimi::SessionStart::2|-|echo hi|-");
    EXPECT_EQ(read_file(file()).substr(0, eol(expected).size() - eol("\n[mcp]\nenabled = true\n").size()),
              eol(expected).substr(0, eol(expected).size() - eol("\n[mcp]\nenabled = true\n").size()));

    // Delete the first entry: its table (and the comment inside it) goes, nothing else.
    std::string before = read_file(file());
    kimi_delete_hook_group(0, "PreToolUse");
    std::string after = read_file(file());
    std::string table = eol(
        "[[hooks]]\n# format before writing\nevent = \"PreToolUse\"\nmatcher = \"Write|Edit\"\ncommand = \"fmt.sh\"\n"
        "timeout = 30\nnote = \"mine\"\n\n");
    ASSERT_NE(before.find(table), std::string::npos);
    EXPECT_EQ(after, std::string(before).erase(before.find(table), table.size()));
    EXPECT_EQ(listed(), (std::vector<std::string>{"kimi::Stop::0||say done|5", "kimi::SessionStart::1|-|echo hi|-"}));
    EXPECT_EQ(tomlpp_entries(after), (std::vector<std::string>{"Stop||say done|5", "SessionStart|-|echo hi|-"}));
    EXPECT_NE(after.find(eol("[models.kimi]\nmax_context = 262144\n")), std::string::npos);
    EXPECT_NE(after.find(eol("# no command: not an entry\n")), std::string::npos);
  }
}

TEST_F(KimiHooks, StaleAndBadIdsAreRefused) {
  write_file(file(), kConfig);
  const std::string original = kConfig;
  struct Case {
    const char* name;
    std::function<void()> edit;
    std::string expected;
  };
  const Case cases[] = {
      {"event moved on", [] { kimi_update_hook_group(0, "Stop", {"Stop", std::nullopt, "x", std::nullopt}); },
       "invalid input: hook 已变化，请刷新"},
      {"delete with another event", [] { kimi_delete_hook_group(1, "PreToolUse"); }, "invalid input: hook 已变化，请刷新"},
      {"past the end", [] { kimi_delete_hook_group(2, "Stop"); }, "invalid input: hooks 索引 2 越界"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err(c.edit), c.expected);
    EXPECT_EQ(read_file(file()), original);
  }
  EXPECT_EQ(err([] { (void)hooks::parse_hook_group_id("kimi::Stop"); }).substr(0, 22), "invalid input: 非法 ");
}

TEST_F(KimiHooks, ShapesOfTheFile) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> listed;
    std::string create;  // the error of a create, or "ok"
  };
  const Case cases[] = {
      {"inline array", "hooks = []\n", {}, "internal: hooks 不是数组表"},
      {"a table", "[hooks]\nevent = \"Stop\"\ncommand = \"x\"\n", {}, "internal: hooks 不是数组表"},
      {"missing event or command",
       "[[hooks]]\ncommand = \"x\"\n[[hooks]]\nevent = \"Stop\"\n[[hooks]]\nevent = \"\"\ncommand = \"x\"\n", {}, "ok"},
      {"timeouts", "[[hooks]]\nevent = \"A\"\ncommand = \"x\"\ntimeout = -1\n[[hooks]]\nevent = \"B\"\ncommand = \"x\"\ntimeout = 4294967296\n"
                   "[[hooks]]\nevent = \"C\"\ncommand = \"x\"\ntimeout = \"30\"\n[[hooks]]\nevent = \"D\"\ncommand = \"x\"\ntimeout = 4294967295\n",
       {"kimi::A::0|-|x|-", "kimi::B::1|-|x|-", "kimi::C::2|-|x|-", "kimi::D::3|-|x|4294967295"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.text);
    EXPECT_EQ(listed(), c.listed);
    EXPECT_EQ(err([] { kimi_create_hook_group({"New", std::nullopt, "y", 1}); }), c.create);
    if (c.create != "ok") { EXPECT_EQ(read_file(file()), c.text); }
  }
  fs::remove(file());
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(err([] { kimi_delete_hook_group(0, "x"); }).substr(0, 15), "io error: read ");
  EXPECT_EQ(kimi_create_hook_group({"Stop", std::nullopt, "z", std::nullopt}), 0u);
  EXPECT_EQ(read_file(file()), "[[hooks]]\nevent = \"Stop\"\ncommand = \"z\"\n");
  write_file(file(), "x = \n");
  EXPECT_EQ(err([] { (void)kimi_list_hook_groups(); }).substr(0, 42), "invalid input: 解析 config.toml 失败: ");
}

TEST(KimiHookGroups, ConversionBothWays) {
  hooks::HookGroupInput in{"PreToolUse", std::string("Bash"), {}};
  EXPECT_EQ(kimi_hook_entry_from_group(in), std::nullopt);
  hooks::HookAction a;
  a.type = "prompt";
  in.actions = {a, a};
  auto e = kimi_hook_entry_from_group(in);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (KimiHookEntry{"PreToolUse", std::string("Bash"), "", std::nullopt}));
  auto groups = kimi_hook_groups({{"Stop", std::nullopt, "x", 7}});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, "kimi::Stop::0");
  EXPECT_EQ(groups[0].actions[0].type, "command");
  EXPECT_EQ(groups[0].actions[0].timeout, 7u);
  EXPECT_EQ(hooks::parse_hook_group_id(groups[0].id).index, 0u);
}

// The family editor: every scope edits the user's file; a group without a command in its
// first action is refused before the file is touched; the answer is the input at the
// position the entry took.
TEST_F(KimiHooks, EditorChecksTheGroupAndAnswersItsPosition) {
  const hooks::HookFamilyEditor editor = kimi_hook_editor();
  write_file(file(), kConfig);
  auto action = [](std::string type, std::optional<std::string> command) {
    hooks::HookAction a;
    a.type = std::move(type);
    a.command = std::move(command);
    return a;
  };
  struct Case {
    const char* name;
    std::vector<hooks::HookAction> actions;
    std::string error;
  };
  const Case refused[] = {
      {"no action", {}, "invalid input: 至少需要一个动作"},
      {"first action without a command", {action("http", std::nullopt), action("command", "x")},
       "invalid input: command 类型必须填写 command 字段"},
      {"blank command", {action("command", " \t")}, "invalid input: command 类型必须填写 command 字段"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const hooks::HookGroupInput in{"Stop", std::nullopt, c.actions};
    EXPECT_EQ(err([&] { editor.create(hooks::HookScope::kUser, std::nullopt, in); }), c.error);
    EXPECT_EQ(err([&] { editor.update(hooks::HookScope::kUser, std::nullopt, "kimi::Stop::1", in); }), c.error);
    EXPECT_EQ(read_file(file()), kConfig);
  }

  const hooks::HookGroupInput in{"SessionStart", std::string("x"), {action("command", "echo hi")}};
  hooks::HookGroup made = editor.create(hooks::HookScope::kProjectShared, fs::path("/elsewhere"), in);
  EXPECT_EQ(made.id, "kimi::SessionStart::2");
  EXPECT_EQ(made.scope, hooks::HookScope::kUser);
  EXPECT_EQ(made.source, hooks::hook_source_of_scope(hooks::HookScope::kUser));
  EXPECT_EQ(made.actions, in.actions);
  EXPECT_EQ(listed().back(), "kimi::SessionStart::2|x|echo hi|-");

  hooks::HookGroup updated = editor.update(hooks::HookScope::kUser, std::nullopt, "kimi::Stop::1",
                                           {"Stop", std::nullopt, {action("command", "say done")}});
  EXPECT_EQ(updated.id, "kimi::Stop::1");
  EXPECT_EQ(listed()[1], "kimi::Stop::1|-|say done|-");
  EXPECT_EQ(err([&] { editor.remove(hooks::HookScope::kUser, std::nullopt, "kimi::PreToolUse::1"); }),
            "invalid input: hook 已变化，请刷新");
  editor.remove(hooks::HookScope::kUser, std::nullopt, "kimi::PreToolUse::0");
  EXPECT_EQ(editor.list(std::nullopt).size(), 2u);
}

}  // namespace
}  // namespace tw::kimi
