// The slash-command palette through the real program over its WebSocket: list_commands per
// family on a fixture home and project, and the watcher's commands/changed events.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/program.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::set<std::string> ids(const Json& list) {
  std::set<std::string> out;
  for (const auto& e : list) out.insert(e["id"].get<std::string>());
  return out;
}

class PaletteProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path home = root_.path() / "home";
    const fs::path claude = home / ".claude";
    write(claude / "commands" / "review.md", "---\ndescription: Review my way\n---\n");
    write(claude / "commands" / "git" / "commit.md", "---\r\ndescription: \"Commit\"\r\n---\r\n");
    write(claude / "commands" / "compact.md", "---\ndescription: my compact\n---\n");
    write(claude / "skills" / "lint" / "SKILL.md", "---\ndescription: Lints\n---\n");
    write(claude / "skills" / "denied" / "SKILL.md", "---\ndescription: hidden by deny\n---\n");
    write(claude / "workflows" / "ship.js", "export const meta = { name: 'ship', description: 'Ships it' }\n");
    write(claude / "settings.json",
          R"J({"permissions":{"deny":["Skill(denied)"]},"enabledPlugins":{"tk@mk":true,"off@mk":"true"}})J");
    write(claude / "plugins" / "installed_plugins.json", R"({"plugins":{"tk@mk":{},"off@mk":{}}})");
    const fs::path tk = claude / "plugins" / "cache" / "mk" / "tk";
    write(tk / "1.9.0" / "commands" / "old.md", "");
    write(tk / "1.10.0" / "commands" / "hello.md", "---\ndescription: Hello\n---\n");
    write(tk / "1.10.0" / "skills" / "ps" / "SKILL.md", "---\ndescription: plugin skill\n---\n");
    write(claude / "plugins" / "cache" / "mk" / "off" / "1.0.0" / "commands" / "nope.md", "");
    write(claude / "projects" / "-p" / "s.jsonl", "{}\n");
    write(home / ".qoder" / "commands" / "q.md", "");
    write(home / ".dsh" / "skills" / "dsk" / "SKILL.md", "---\nname: dsk\ndescription: dsh skill\n---\n");
    write(root_.path() / "data" / "com.tarnwheel.desktop" / "opencode" / "config" / "opencode" / "commands" / "oc.md",
          "---\ndescription: OpenCode command\n---\n");
    project_ = root_.path() / "project";
    write(project_ / ".claude" / "commands" / "proj.md", "---\ndescription: Project command\n---\n");
    write(project_ / ".claude" / "commands" / "review.md", "---\ndescription: project review\n---\n");

    program_ = std::make_unique<Program>(root_.path());
    WsClient::Options o;
    o.query_token = program_->token();
    o.origin = "http://127.0.0.1:" + std::to_string(program_->port());
    ws_ = std::make_unique<WsClient>(program_->port(), o);
    ws_id_ = ok("open_workspace", {{"path", project_.string()}})["id"];
  }

  Json ok(const std::string& cmd, const Json& args) {
    Json r = ws_->call(cmd, args, 30s);
    EXPECT_TRUE(r.contains("ok")) << cmd << " " << args.dump() << ": " << r.dump();
    return r.value("ok", Json());
  }
  // commands/changed events arriving within `window`.
  std::vector<Json> changed_events(std::chrono::milliseconds window) {
    std::vector<Json> out;
    auto deadline = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto e = ws_->next_event(left);
      if (!e) break;
      if ((*e)["event"] == "commands/changed") out.push_back((*e)["payload"]);
    }
    return out;
  }

  TempDir root_;
  fs::path project_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<WsClient> ws_;
  int64_t ws_id_ = 0;
};

TEST_F(PaletteProgramTest, ListCommandsPerFamily) {
  Json claude = ok("list_commands", {{"workspaceId", ws_id_}, {"cli", "claude"}});
  auto c = ids(claude);
  for (const char* want : {"user:git/commit", "user:compact", "skill:lint", "workflow:user:ship", "plugin:tk:hello",
                           "skill:tk:ps", "project:proj", "project:review", "builtin:init", "builtin:code-review"}) {
    EXPECT_TRUE(c.contains(want)) << want;
  }
  for (const char* absent : {"user:review", "builtin:compact", "skill:denied", "plugin:tk:old", "plugin:off:nope",
                             "builtin:quest"}) {
    EXPECT_FALSE(c.contains(absent)) << absent;
  }
  for (const auto& e : claude) {
    ASSERT_EQ(e.size(), 9u) << e.dump();
    if (e["id"] == "user:git/commit") {
      EXPECT_EQ(e["description"], "\"Commit\"");
      EXPECT_TRUE(e["argHint"].is_null());
      EXPECT_TRUE(e["kind"].is_null());
    }
    if (e["id"] == "builtin:init") EXPECT_EQ(e["originPath"], "(builtin)");
    if (e["id"] == "skill:tk:ps") EXPECT_EQ(e["skillScope"], "plugin");
  }

  // A worktree path that exists takes the workspace's place; a missing one does not.
  const fs::path wt = root_.path() / "wt";
  write(wt / ".claude" / "commands" / "wtcmd.md", "");
  EXPECT_TRUE(ids(ok("list_commands", {{"workspaceId", ws_id_}, {"worktreePath", wt.string()}, {"cli", "claude"}}))
                  .contains("project:wtcmd"));
  EXPECT_TRUE(ids(ok("list_commands", {{"workspaceId", ws_id_}, {"worktreePath", (wt / "gone").string()}, {"cli", "claude"}}))
                  .contains("project:proj"));
  // A workspace id that matches nothing: the user's, the plugins' and the built-in items.
  auto none = ids(ok("list_commands", {{"workspaceId", 987654}, {"cli", "claude"}}));
  EXPECT_TRUE(none.contains("user:review"));
  EXPECT_TRUE(none.contains("plugin:tk:hello"));
  EXPECT_FALSE(none.contains("project:proj"));

  auto qoder = ids(ok("list_commands", {{"workspaceId", ws_id_}, {"cli", "qoder"}}));
  EXPECT_TRUE(qoder.contains("user:q"));
  EXPECT_TRUE(qoder.contains("builtin:quest"));
  EXPECT_FALSE(qoder.contains("user:git/commit"));

  Json opencode = ok("list_commands", {{"workspaceId", ws_id_}, {"cli", "opencode"}});
  auto o = ids(opencode);
  EXPECT_TRUE(o.contains("user:oc"));
  EXPECT_TRUE(o.contains("skill:lint"));  // OpenCode reads the home's .claude skills too
  EXPECT_EQ(opencode[0]["id"], "user:oc");  // commands come before skills

  auto dsh = ids(ok("list_commands", {{"workspaceId", ws_id_}, {"cli", "dsh"}, {"taskId", 424242}}));
  EXPECT_EQ(dsh, std::set<std::string>{"skill:dsk"});

  // Families whose palette source is not in this build answer an empty list, not an error.
  for (const char* family : {"codex", "kimi", "hermes", "pi"}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(ok("refresh_commands", {{"workspaceId", ws_id_}, {"cli", family}}), Json::array());
  }

  Json bad = ws_->call("list_commands", {{"cli", "gemini"}}, 10s);
  ASSERT_TRUE(bad.contains("err"));
  EXPECT_NE(bad["err"].get<std::string>().find("invalid args `cli` for command `list_commands`"), std::string::npos)
      << bad.dump();
}

TEST_F(PaletteProgramTest, EditingACommandFileSendsOneCommandsChanged) {
  ok("list_commands", {{"workspaceId", ws_id_}, {"cli", "claude"}});
  changed_events(600ms);  // nothing should be pending; drain to be sure

  write(root_.path() / "home" / ".claude" / "commands" / "fresh.md", "---\ndescription: Fresh\n---\n");
  auto events = changed_events(2s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["cli"], "claude");
  auto got = ids(events[0]["commands"]);
  EXPECT_TRUE(got.contains("user:fresh"));
  EXPECT_TRUE(got.contains("project:proj"));  // the last request's project
  EXPECT_FALSE(got.contains("skill:denied"));

  // A burst of saves: one event.
  for (int i = 0; i < 8; ++i) {
    write(project_ / ".claude" / "commands" / ("burst" + std::to_string(i) + ".md"), "x");
    std::this_thread::sleep_for(30ms);
  }
  events = changed_events(2s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(ids(events[0]["commands"]).contains("project:burst7"));

  // Session transcripts and other files are not command files.
  write(root_.path() / "home" / ".claude" / "projects" / "-p" / "s2.jsonl", "{}\n");
  write(root_.path() / "home" / ".claude" / "commands" / "notes.txt", "x");
  EXPECT_TRUE(changed_events(1200ms).empty());

  // A request without a project stops the project watch; the home is still watched.
  ok("list_commands", {{"cli", "claude"}});
  write(project_ / ".claude" / "commands" / "after.md", "x");
  EXPECT_TRUE(changed_events(1200ms).empty());
  write(root_.path() / "home" / ".claude" / "workflows" / "later.js", "");
  events = changed_events(2s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(ids(events[0]["commands"]).contains("project:proj"));
  EXPECT_TRUE(ids(events[0]["commands"]).contains("workflow:user:later"));
}

}  // namespace
}  // namespace tw::testing
