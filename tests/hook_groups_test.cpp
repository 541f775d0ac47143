// The hook-group commands through the running program, as the hooks page calls them: Pi's
// groups in its settings files and Codex's in config.toml, created, listed, updated and
// deleted; families without an editor in this build refused by name.
#include <gtest/gtest.h>

#include "support/testkit.h"
#include "support/workspace_program.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class HookGroupsTest : public WorkspaceProgramTest {
 protected:
  void SetUp() override {
    // Pi's settings file also lists its packages: that key must survive hook edits.
    testkit::write_file(home() / ".pi" / "agent" / "settings.json", R"({"packages":["npm:x"]})");
    start();
  }
  static Json group(const std::string& event, const std::string& command) {
    return {{"event", event}, {"matcher", "Bash"}, {"actions", Json::array({{{"type", "command"}, {"command", command}}})}};
  }
  std::vector<std::string> ids(const std::string& cli) {
    std::vector<std::string> out;
    for (const auto& g : ok("list_hook_groups", {{"workspaceId", ws_id_}, {"cli", cli}})) out.push_back(g["id"]);
    return out;
  }
};

TEST_F(HookGroupsTest, PiGroupsInBothScopes) {
  EXPECT_EQ(ok("list_hook_groups", {{"workspaceId", ws_id_}, {"cli", "pi"}}), Json::array());
  Json user = ok("create_hook_group",
                 {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "pi"}, {"group", group("PreToolUse", "echo u")}});
  EXPECT_EQ(user["event"], "PreToolUse");
  EXPECT_EQ(user["scope"], "user");
  Json project = ok("create_hook_group", {{"workspaceId", ws_id_},
                                          {"scope", "projectShared"},
                                          {"cli", "pi"},
                                          {"group", group("Stop", "echo p")}});
  EXPECT_EQ(ids("pi"), (std::vector<std::string>{user["id"], project["id"]}));

  Json user_file = Json::parse(testkit::read_file(home() / ".pi" / "agent" / "settings.json"));
  EXPECT_EQ(user_file["packages"], Json::array({"npm:x"})) << "only the hooks key is rewritten";
  EXPECT_TRUE(user_file["hooks"].contains("PreToolUse"));
  EXPECT_TRUE(fs::exists(project_ / ".pi" / "settings.json"));

  Json moved = ok("update_hook_group", {{"workspaceId", ws_id_},
                                        {"scope", "user"},
                                        {"cli", "pi"},
                                        {"id", user["id"]},
                                        {"group", group("SessionStart", "echo moved")}});
  EXPECT_EQ(moved["event"], "SessionStart");
  EXPECT_EQ(ok("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "projectShared"}, {"cli", "pi"}, {"id", project["id"]}}),
            Json());
  EXPECT_EQ(ids("pi"), (std::vector<std::string>{moved["id"]}));

  // Pi's own rules and scopes: an event its hooks package does not run, a project scope
  // with no workspace open.
  EXPECT_NE(err("create_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "pi"},
                                      {"group", group("Notification", "x")}})
                .find("不支持事件"),
            std::string::npos);
  EXPECT_EQ(err("create_hook_group",
                {{"workspaceId", nullptr}, {"scope", "projectShared"}, {"cli", "pi"}, {"group", group("Stop", "x")}}),
            "invalid input: 项目范围需要激活工作区");
}

TEST_F(HookGroupsTest, CodexHermesKimiGroupsAndRefusedFamilies) {
  Json made = ok("create_hook_group",
                 {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "codex"}, {"group", group("PreToolUse", "echo c")}});
  EXPECT_EQ(made["id"], "user::PreToolUse::0");
  const std::string toml = testkit::read_file(home() / ".codex" / "config.toml");
  EXPECT_NE(toml.find("[[hooks.PreToolUse]]"), std::string::npos) << toml;
  EXPECT_EQ(ids("codex"), (std::vector<std::string>{"user::PreToolUse::0"}));
  // A group added in front by hand moves the positions: the old id is refused, the file kept.
  const std::string by_hand = "[[hooks.PreToolUse]]\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\ncommand = \"mine\"\n\n" +
                              testkit::read_file(home() / ".codex" / "config.toml");
  testkit::write_file(home() / ".codex" / "config.toml", by_hand);
  EXPECT_EQ(err("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "codex"}, {"id", "user::PreToolUse::0"}}),
            "invalid input: 钩子配置已被修改，请刷新后重试");
  EXPECT_EQ(testkit::read_file(home() / ".codex" / "config.toml"), by_hand);
  EXPECT_EQ(ids("codex"), (std::vector<std::string>{"user::PreToolUse::0", "user::PreToolUse::1"}));
  ok("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "codex"}, {"id", "user::PreToolUse::1"}});
  ok("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "codex"}, {"id", "user::PreToolUse::0"}});
  EXPECT_EQ(ids("codex"), std::vector<std::string>{});

  // Hermes: its config.yaml, user level only.
  Json hermes = ok("create_hook_group", {{"workspaceId", ws_id_},
                                         {"scope", "user"},
                                         {"cli", "hermes"},
                                         {"group", group("pre_tool_call", "echo h")}});
  EXPECT_EQ(hermes["event"], "pre_tool_call");
  EXPECT_NE(testkit::read_file(home() / ".hermes" / "config.yaml").find("echo h"), std::string::npos);
  EXPECT_EQ(ok("list_hook_groups", {{"workspaceId", ws_id_}, {"cli", "hermes"}}).size(), 1u);
  EXPECT_EQ(err("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "projectShared"}, {"cli", "hermes"},
                                      {"id", hermes["id"]}}),
            "invalid input: Hermes hooks 仅用户级(~/.hermes/config.yaml)");
  // Changed by hand since the last listing: the positional delete is refused.
  const fs::path yaml = home() / ".hermes" / "config.yaml";
  std::string text = testkit::read_file(yaml);
  text.replace(text.find("echo h"), 6, "echo H");
  testkit::write_file(yaml, text);
  EXPECT_EQ(err("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "hermes"}, {"id", hermes["id"]}}),
            "invalid input: 钩子配置已被修改，请刷新后重试");
  EXPECT_EQ(testkit::read_file(yaml), text);

  // Kimi Code: [[hooks]] tables of its config.toml, ids by position.
  Json kimi = ok("create_hook_group", {{"workspaceId", ws_id_},
                                       {"scope", "user"},
                                       {"cli", "kimi"},
                                       {"group", group("PreToolUse", "echo k")}});
  EXPECT_EQ(kimi["id"], "kimi::PreToolUse::0");
  EXPECT_NE(testkit::read_file(home() / ".kimi-code" / "config.toml").find("echo k"), std::string::npos);
  EXPECT_EQ(ok("list_hook_groups", {{"workspaceId", ws_id_}, {"cli", "kimi"}}).size(), 1u);
  // An id whose event no longer matches the entry at its position is refused.
  EXPECT_NE(err("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "kimi"},
                                      {"id", "kimi::Stop::0"}})
                .find("hook 已变化"),
            std::string::npos);
  ok("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "kimi"}, {"id", kimi["id"]}});
  EXPECT_EQ(ok("list_hook_groups", {{"workspaceId", ws_id_}, {"cli", "kimi"}}), Json::array());

  EXPECT_EQ(err("list_hook_groups", {{"workspaceId", ws_id_}, {"cli", "opencode"}}),
            "invalid input: 钩子设置本期不支持 OpenCode");
  for (const char* cmd : {"create_hook_group", "update_hook_group", "delete_hook_group"}) {
    EXPECT_EQ(err(cmd, {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "opencode"}, {"id", "user::Stop::0"},
                        {"group", group("Stop", "x")}}),
              "invalid input: 钩子设置本期不支持 OpenCode");
  }
  EXPECT_NE(err("list_hook_groups", {{"workspaceId", ws_id_}, {"cli", "gemini"}}).find("invalid args `cli`"),
            std::string::npos);
  EXPECT_NE(err("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "global"}, {"cli", "pi"}, {"id", "x"}})
                .find("invalid args `scope`"),
            std::string::npos);
}

// Claude Code, Qoder and dsh in their JSON settings files: dsh on Claude Code's, Qoder in
// its own folders; updates move a group to the end of its event; a stale id is refused.
TEST_F(HookGroupsTest, SettingsFilesOfClaudeQoderAndDsh) {
  const fs::path user = home() / ".claude" / "settings.json";
  testkit::write_file(user, R"({"model":"opus","env":{"A":"1"}})");
  auto create = [&](const std::string& cli, const std::string& scope, const Json& g) {
    return ok("create_hook_group", {{"workspaceId", ws_id_}, {"scope", scope}, {"cli", cli}, {"group", g}});
  };
  Json first = create("claude", "user", group("Stop", "echo 1"));
  EXPECT_EQ(first["id"], "user::Stop::0");
  create("dsh", "user", group("Stop", "echo 2"));
  create("claude", "user", group("Stop", "echo 3"));
  Json local = create("claude", "projectLocal", group("PreToolUse", "echo l"));
  EXPECT_EQ(local["id"], "project_local::PreToolUse::0");
  EXPECT_EQ(local["source"], (Json{{"kind", "projectLocal"}}));
  Json doc = Json::parse(testkit::read_file(user));
  EXPECT_EQ(doc["model"], "opus");
  EXPECT_EQ(doc["env"], (Json{{"A", "1"}}));
  EXPECT_EQ(doc["hooks"]["Stop"][1], Json::parse(R"({"hooks":[{"command":"echo 2","type":"command"}],"matcher":"Bash"})"));
  EXPECT_TRUE(fs::exists(project_ / ".claude" / "settings.local.json"));
  EXPECT_EQ(ids("dsh"), (std::vector<std::string>{"user::Stop::0", "user::Stop::1", "user::Stop::2", "project_local::PreToolUse::0"}));
  EXPECT_EQ(ids("qoder"), std::vector<std::string>{});

  // Updating the first Stop group moves it to the end.
  Json moved = ok("update_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "claude"},
                                        {"id", "user::Stop::0"}, {"group", group("Stop", "echo 1b")}});
  EXPECT_EQ(moved["id"], "user::Stop::2");
  EXPECT_EQ(Json::parse(testkit::read_file(user))["hooks"]["Stop"][0]["hooks"][0]["command"], "echo 2");
  EXPECT_EQ(err("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "projectShared"}, {"cli", "claude"}, {"id", "user::Stop::0"}}),
            "invalid input: id 与 scope 不匹配");

  // Someone else adds a group in front: positions moved, so the old id is refused and the
  // file stays as they left it; after a new listing the edit goes through.
  Json theirs = Json::parse(testkit::read_file(user));
  theirs["hooks"]["Stop"].insert(theirs["hooks"]["Stop"].begin(), Json::parse(R"({"hooks":[{"type":"command","command":"theirs"}]})"));
  testkit::write_file(user, theirs.dump());
  EXPECT_EQ(err("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "claude"}, {"id", "user::Stop::0"}}),
            "invalid input: 钩子配置已被修改，请刷新后重试");
  EXPECT_EQ(Json::parse(testkit::read_file(user)), theirs);
  ids("claude");
  ok("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "claude"}, {"id", "user::Stop::0"}});
  EXPECT_EQ(Json::parse(testkit::read_file(user))["hooks"]["Stop"][0]["hooks"][0]["command"], "echo 2");

  // Qoder keeps its own folder; a malformed entry fails the listing.
  Json q = create("qoder", "projectShared", group("Stop", "echo q"));
  EXPECT_EQ(q["id"], "project_shared::Stop::0");
  EXPECT_TRUE(fs::exists(project_ / ".qoder" / "settings.json"));
  testkit::write_file(home() / ".qoder" / "settings.json", R"({"hooks":{"Stop":[{"hooks":null}]}})");
  EXPECT_NE(err("list_hook_groups", {{"workspaceId", ws_id_}, {"cli", "qoder"}}).find("解析动作列表失败: "), std::string::npos);
  EXPECT_EQ(err("create_hook_group", {{"workspaceId", nullptr}, {"scope", "projectShared"}, {"cli", "claude"}, {"group", group("Stop", "x")}}),
            "invalid input: 项目范围需要激活工作区");
}

// A position written with a leading "+" is read alike by every family's editor.
TEST_F(HookGroupsTest, PlusSignedPositionsForEveryFamily) {
  for (const std::string cli : {"claude", "qoder", "dsh", "pi", "kimi", "codex"}) {
    SCOPED_TRACE(cli);
    Json made = ok("create_hook_group",
                   {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", cli}, {"group", group("PreToolUse", "echo " + cli)}});
    const std::string id = made["id"];
    const std::string plus = id.substr(0, id.rfind("::") + 2) + "+" + id.substr(id.rfind("::") + 2);
    ASSERT_EQ(ids(cli), std::vector<std::string>{id});
    ok("update_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", cli}, {"id", plus},
                             {"group", group("PreToolUse", "echo again")}});
    std::vector<std::string> now = ids(cli);
    ASSERT_EQ(now.size(), 1u);
    const std::string again = now[0];
    ok("delete_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", cli},
                             {"id", again.substr(0, again.rfind("::") + 2) + "+" + again.substr(again.rfind("::") + 2)}});
    EXPECT_EQ(ids(cli), std::vector<std::string>{});
  }
}

// A Kimi Code entry holds one command: a group without one is refused, nothing written.
TEST_F(HookGroupsTest, KimiGroupsNeedACommand) {
  const fs::path config = home() / ".kimi-code" / "config.toml";
  testkit::write_file(config, "model = \"k\"\n");
  Json empty = {{"event", "Stop"}, {"actions", Json::array()}};
  EXPECT_EQ(err("create_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "kimi"}, {"group", empty}}),
            "invalid input: 至少需要一个动作");
  Json http = {{"event", "Stop"}, {"actions", Json::array({{{"type", "http"}, {"url", "http://h"}}})}};
  EXPECT_EQ(err("create_hook_group", {{"workspaceId", ws_id_}, {"scope", "user"}, {"cli", "kimi"}, {"group", http}}),
            "invalid input: command 类型必须填写 command 字段");
  EXPECT_EQ(testkit::read_file(config), "model = \"k\"\n");
}

// The raw text of a group body: TOML for Codex, the settings entry as JSON for the others.
TEST_F(HookGroupsTest, RawTextOfAGroupBody) {
  const Json body = {{"matcher", "Bash"}, {"actions", Json::array({{{"type", "command"}, {"command", "ls"}, {"timeout", 30}}})}};
  std::string toml = ok("hook_group_body_to_raw_text", {{"cli", "codex"}, {"body", body}}).get<std::string>();
  EXPECT_NE(toml.find("[group]"), std::string::npos) << toml;
  EXPECT_NE(toml.find("[[group.hooks]]"), std::string::npos) << toml;
  EXPECT_EQ(ok("hook_group_body_from_raw_text", {{"cli", "codex"}, {"text", toml}}), body);
  EXPECT_NE(err("hook_group_body_from_raw_text", {{"cli", "codex"}, {"text", "{\"hooks\":[]}"}}).find("invalid input: 解析 TOML 失败: "),
            std::string::npos);

  std::string json = ok("hook_group_body_to_raw_text", {{"cli", "pi"}, {"body", body}}).get<std::string>();
  EXPECT_EQ(json, Json::parse(R"({"hooks":[{"command":"ls","timeout":30,"type":"command"}],"matcher":"Bash"})").dump(2));
  EXPECT_EQ(ok("hook_group_body_from_raw_text", {{"cli", "claude"}, {"text", json}}), body);
  EXPECT_NE(err("hook_group_body_from_raw_text", {{"cli", "claude"}, {"text", "["}}).find("invalid input: 解析 JSON 失败: "),
            std::string::npos);
  EXPECT_NE(err("hook_group_body_from_raw_text", {{"cli", "kimi"}, {"text", toml}}).find("invalid input: 解析 JSON 失败: "),
            std::string::npos);
  EXPECT_EQ(err("hook_group_body_to_raw_text", {{"cli", "opencode"}, {"body", body}}), "invalid input: 钩子设置本期不支持 OpenCode");
  EXPECT_NE(err("hook_group_body_to_raw_text", {{"cli", "codex"}, {"body", {{"matcher", "x"}}}}).find("missing field `actions`"),
            std::string::npos);
}

}  // namespace
}  // namespace tw::testing
