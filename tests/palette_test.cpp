// The slash-command palette through the real program over its WebSocket: list_commands per
// family on a fixture home and project, and the watcher's commands/changed events.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "support/agent_task.h"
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
    write(home / ".codex" / "skills" / "cx" / "SKILL.md", "---\nname: cx\ndescription: codex skill\n---\n");
    write(root_.path() / "data" / "com.tarnwheel.desktop" / "opencode" / "config" / "opencode" / "commands" / "oc.md",
          "---\ndescription: OpenCode command\n---\n");
    project_ = root_.path() / "project";
    write(project_ / ".claude" / "commands" / "proj.md", "---\ndescription: Project command\n---\n");
    write(project_ / ".claude" / "commands" / "review.md", "---\ndescription: project review\n---\n");

    program_ = std::make_unique<Program>(root_.path());
    ws_ = std::make_unique<WsClient>(program_->port(), window_options(*program_));
    ws_id_ = ok("open_workspace", {{"path", project_.string()}})["id"];
  }

  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 30s); }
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
    if (e["id"] == "builtin:init") { EXPECT_EQ(e["originPath"], "(builtin)"); }
    if (e["id"] == "skill:tk:ps") { EXPECT_EQ(e["skillScope"], "plugin"); }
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

  auto codex = ids(ok("list_commands", {{"workspaceId", ws_id_}, {"cli", "codex"}}));
  EXPECT_EQ(codex, std::set<std::string>{"skill:cx"});

  // Families whose palette source is not in this build answer an empty list, not an error.
  // Hermes: its built-in commands (no Hermes task runs here, so nothing advertised).
  Json hermes = ok("refresh_commands", {{"workspaceId", ws_id_}, {"cli", "hermes"}});
  ASSERT_FALSE(hermes.empty());
  for (const auto& e : hermes) EXPECT_TRUE(e["id"].get<std::string>().starts_with("builtin:")) << e.dump();
  // No pi here: the palette says so instead of offering Pi's built-ins nothing can run. (Its
  // path points at nothing, as a pi installed for the developer would be found otherwise.)
  const std::string no_pi_path = (root_.path() / "no-pi" / "pi").string();
  ok("set_cli_path", {{"kind", "pi"}, {"value", no_pi_path}});
  Json no_pi = ws_->call("refresh_commands", {{"workspaceId", ws_id_}, {"cli", "pi"}}, 30s);
  ASSERT_TRUE(no_pi.contains("err")) << no_pi.dump();
  EXPECT_TRUE(no_pi["err"].get<std::string>().starts_with("未找到可执行文件 " + no_pi_path))
      << no_pi.dump();
  // Kimi Code's source is built: its two built-in commands lead its list.
  Json kimi = ok("refresh_commands", {{"workspaceId", ws_id_}, {"cli", "kimi"}});
  ASSERT_GE(kimi.size(), 2u);
  EXPECT_EQ(kimi[0]["id"], "builtin:compact");
  EXPECT_EQ(kimi[1]["id"], "builtin:init");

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

// ---------------------------------------------------------------------------------------
// The pinned Claude Code CLI as the reference: a home it set up itself (a plugin installed
// from a local marketplace with its own plugin commands), and the slash commands its
// stream-JSON init line reports.

namespace real {

struct Run {
  int status = -1;
  std::string out;
};

// Runs argv in `cwd` with exactly `env`, feeding `input`; the child gets a process group
// of its own, and that group alone is ended when the time limit passes.
Run run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& cwd,
        const std::string& input, std::chrono::seconds limit) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::close(in[1]);
    ::close(out[0]);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<std::string> kv;
    for (const auto& [k, v] : env) kv.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : kv) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = argv;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty()) {
    [[maybe_unused]] ssize_t w = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  Run r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ::kill(-pid, SIGKILL);  // the group we started; gone already when the CLI ended by itself
  ::waitpid(pid, &r.status, 0);
  return r;
}

}  // namespace real

class RealClaudePaletteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = real_claude_cli();
    if (cli_.empty()) GTEST_SKIP() << "tests/peers/node_modules is missing (run scripts/setup)";
    model_ = std::make_unique<FakeModel>(root_.path() / "api.log");
  }

  std::map<std::string, std::string> env_for(const fs::path& root) {
    auto env = isolated_env(root);
    for (auto& [k, v] : real_claude_env(*model_, root / "tmp")) env[k] = v;
    return env;
  }

  // The names of the init line's slash_commands for a session in `project`.
  std::set<std::string> cli_slash_commands(const fs::path& root, const fs::path& project) {
    auto r = real::run({cli_.string(), "-p", "--input-format", "stream-json", "--output-format", "stream-json",
                        "--verbose"},
                       env_for(root), project, R"({"type":"user","message":{"role":"user","content":"hi"}})" "\n",
                       std::chrono::seconds(90));
    std::set<std::string> out;
    size_t start = 0;
    while (start < r.out.size()) {
      size_t nl = r.out.find('\n', start);
      std::string line = r.out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      start = nl == std::string::npos ? r.out.size() : nl + 1;
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("type", "") != "system" || j.value("subtype", "") != "init") continue;
      for (const auto& name : j["slash_commands"]) out.insert(name.get<std::string>());
    }
    EXPECT_FALSE(out.empty()) << "no init line from the CLI: " << r.out.substr(0, 2000);
    return out;
  }

  void cli_ok(const fs::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), cli_.string());
    auto r = real::run(args, env_for(root), root, "", std::chrono::seconds(90));
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << args[1] << " " << args[2] << ": " << r.out;
  }

  TempDir root_, baseline_;
  fs::path cli_;
  std::unique_ptr<FakeModel> model_;
};

TEST_F(RealClaudePaletteTest, EveryUserProjectSkillAndPluginCommandTheCliReportsIsInThePalette) {
  // A marketplace on disk with one plugin holding a command, a nested command and a skill;
  // the CLI adds and installs it into the home itself.
  const fs::path mkt = root_.path() / "mkt";
  write(mkt / ".claude-plugin" / "marketplace.json",
        R"({"name":"mk","owner":{"name":"t"},"plugins":[{"name":"tk","source":"./tk","description":"toolkit"}]})");
  write(mkt / "tk" / ".claude-plugin" / "plugin.json", R"({"name":"tk","version":"1.2.0","description":"toolkit"})");
  write(mkt / "tk" / "commands" / "hello.md", "---\ndescription: Hello\n---\nSay hello\n");
  write(mkt / "tk" / "commands" / "sub" / "deep.md", "---\ndescription: Deep\n---\nx\n");
  write(mkt / "tk" / "skills" / "ps" / "SKILL.md", "---\nname: ps\ndescription: plugin skill\n---\nx\n");
  env_for(root_.path());  // creates the isolated folders
  cli_ok(root_.path(), {"plugin", "marketplace", "add", mkt.string()});
  cli_ok(root_.path(), {"plugin", "install", "tk@mk"});

  const fs::path claude = root_.path() / "home" / ".claude";
  write(claude / "commands" / "review.md", "---\ndescription: R\n---\nreview\n");
  write(claude / "commands" / "git" / "commit.md", "commit\n");
  write(claude / "skills" / "lint" / "SKILL.md", "---\ndescription: lint\n---\nx\n");
  const fs::path project = root_.path() / "project";
  write(project / ".claude" / "commands" / "proj.md", "p\n");
  write(project / ".claude" / "skills" / "pskill" / "SKILL.md", "---\ndescription: p\n---\nx\n");
  const fs::path empty_project = baseline_.path() / "project";
  fs::create_directories(empty_project);

  // What the files add is what the CLI reports beyond an empty home's list.
  const auto with_files = cli_slash_commands(root_.path(), project);
  const auto bare = cli_slash_commands(baseline_.path(), empty_project);
  std::set<std::string> added;
  for (const auto& n : with_files) {
    if (!bare.contains(n)) added.insert(n);
  }
  EXPECT_EQ(added, (std::set<std::string>{"git:commit", "lint", "proj", "pskill", "review", "tk:hello", "tk:ps",
                                          "tk:sub:deep"}));

  Program program(root_.path(), {}, env_for(root_.path()));
  WsClient ws(program.port(), window_options(program));
  Json opened = ws.call("open_workspace", {{"path", project.string()}}, 30s);
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  Json listed = ws.call("list_commands", {{"workspaceId", opened["ok"]["id"]}, {"cli", "claude"}}, 30s);
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();

  // The palette names nested commands with "/" between folders, the CLI with ":"; the
  // comparison reads both ways.
  std::set<std::string> palette_files;
  for (const auto& e : listed["ok"]) {
    std::string name = e["name"];
    if (e["source"] == "builtin") continue;
    std::replace(name.begin(), name.end(), '/', ':');
    palette_files.insert(name);
  }
  for (const auto& n : added) EXPECT_TRUE(palette_files.contains(n)) << "the CLI reports /" << n;
  for (const auto& n : palette_files) EXPECT_TRUE(with_files.contains(n)) << "the palette lists /" << n;
}

}  // namespace
}  // namespace tw::testing
