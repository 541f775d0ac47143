// The plugin and marketplace commands through the running program, as the plugins page
// calls them: every `cli` value's argument list and working folder against fake CLIs
// that record how they were run, the refusals, Codex's enabled flag in config.toml, the
// generation count seen by a live Claude Code task, and the one curated download at a time.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/testkit.h"
#include "support/workspace_program.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::read_jsonl;

const fs::path kFake = fs::path(TW_SOURCE_DIR) / "tests" / "fakes" / "plugin_cli" / "fake_cli";

// One turn of the stream-JSON fake claude: read the user's line, end the turn.
Json fake_turns(int n) {
  Json run = Json::array();
  for (int i = 0; i < n; ++i) {
    run.push_back({{"read", "user"}, {"echo", true}});
    run.push_back({{"write", {{"type", "system"}, {"subtype", "init"}, {"session_id", "s1"}}}});
    run.push_back({{"write", {{"type", "result"}, {"subtype", "success"}, {"is_error", false}}}});
  }
  return Json{{"runs", Json::array({run})}};
}

class PluginCommandsTest : public WorkspaceProgramTest {
 protected:
  void SetUp() override {
    for (const char* name : {"claude", "qodercli", "codex", "hermes"}) {
      fs::create_directories(bin_);
      fs::create_symlink(kFake, bin_ / name);
    }
    fs::create_directories(fake_);
    fs::create_directories(log_);
    std::ofstream(root_.path() / "scenario.json") << fake_turns(6).dump();
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    call_limit_ = 60s;
    start({{"PATH", bin_.string() + ":" + path},
           {"FAKE_PLUGIN_DIR", fake_.string()},
           {"CODEX_HOME", codex_home_.string()},
           {"GIT_CONFIG_GLOBAL", (root_.path() / "gitconfig").string()},
           {"FAKE_CLAUDE_SCENARIO", (root_.path() / "scenario.json").string()},
           {"FAKE_CLAUDE_LOG", log_.string()}});
  }
  // What the fake CLIs were asked since the last look, as "name arg arg… @cwd".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& c : read_jsonl(fake_ / "calls.jsonl")) {
      std::string line = c["name"].get<std::string>();
      for (const auto& a : c["args"]) line += " " + a.get<std::string>();
      std::string cwd = c["cwd"];
      line += cwd == fs::canonical(project_).string() ? " @project" : cwd == fs::current_path().string() ? " @app" : " @" + cwd;
      out.push_back(line);
    }
    fs::remove(fake_ / "calls.jsonl");
    return out;
  }
  void answer(const std::string& key, const std::string& ext, const std::string& text) {
    testkit::write_file(fake_ / (key + "." + ext), text);
  }

  fs::path bin_ = root_.path() / "bin";
  fs::path fake_ = root_.path() / "fake";
  fs::path log_ = root_.path() / "fake-claude-log";
  fs::path codex_home_ = root_.path() / "codex-home";
};

TEST_F(PluginCommandsTest, EveryFamilysArgumentsFolderAndRefusals) {
  answer("claude.list", "out", R"({"installed":[{"id":"p@m","scope":"project","enabled":true}],"available":[]})");
  answer("qodercli.list", "out", R"({"installed":[],"available":[{"pluginId":"q@m","name":"q"}]})");
  answer("claude.marketplace", "out", R"([{"name":"m","source":"github","repo":"o/r"}])");
  answer("qodercli.marketplace", "out", R"([{"name":"qm","source":{"source":"directory","path":"/srv/qm"}}])");
  answer("hermes.list", "out", "enabled web 0.1\nnot enabled mail\n");
  testkit::write_file(root_.path() / "home" / ".claude" / "plugins" / "known_marketplaces.json",
                      R"({"m":{"lastUpdated":"2026-03-04T05:06:07Z"}})");
  const std::string hermes_refusal = "invalid input: Hermes 插件无 marketplace,从 git 安装:hermes plugins install <user/repo>";

  struct Row {
    std::string cli, exe;
    bool qoder = false;
  };
  const std::vector<Row> claude_rows = {{"claude", "claude"}, {"opencode", "claude"}, {"kimi", "claude"},
                                        {"pi", "claude"},     {"dsh", "claude"},      {"qoder", "qodercli", true}};
  for (const auto& r : claude_rows) {
    SCOPED_TRACE(r.cli);
    const std::string& e = r.exe;
    Json listed = ok("list_plugins", {{"workspaceId", ws_id_}, {"cli", r.cli}});
    if (r.qoder) {
      EXPECT_EQ(listed["available"][0]["pluginId"], "q@m");
    } else {
      EXPECT_EQ(listed["installed"][0]["marketplace"], "m");
      EXPECT_EQ(listed["installed"][0]["scope"], "project");
    }
    Json markets = ok("list_marketplaces", {{"cli", r.cli}});
    if (r.qoder) {
      EXPECT_EQ(markets, Json::parse(R"([{"name":"qm","source":"/srv/qm","lastUpdated":null,"displayName":"","sourceType":null,"configured":true}])"));
    } else {
      EXPECT_EQ(markets[0]["lastUpdated"], "2026-03-04T05:06:07Z");
      EXPECT_EQ(markets[0]["source"], "o/r");
    }
    EXPECT_TRUE(ok("install_plugin", {{"pluginId", "p@m"}, {"scope", "project"}, {"workspaceId", ws_id_}, {"cli", r.cli}}).is_null());
    ok("uninstall_plugin", {{"pluginId", "p@m"}, {"scope", "local"}, {"workspaceId", ws_id_}, {"cli", r.cli}});
    ok("set_plugin_enabled", {{"pluginId", "p@m"}, {"enabled", false}, {"scope", "user"}, {"workspaceId", ws_id_}, {"cli", r.cli}});
    // An id that names no workspace runs as if none had been given.
    ok("set_plugin_enabled", {{"pluginId", "p@m"}, {"enabled", true}, {"scope", "user"}, {"workspaceId", 9999}, {"cli", r.cli}});
    ok("add_marketplace", {{"source", "owner/repo"}, {"cli", r.cli}});
    ok("remove_marketplace", {{"name", "m"}, {"cli", r.cli}});
    EXPECT_EQ(call("upgrade_marketplace", {{"name", "m"}, {"cli", r.cli}})["err"], "invalid input: 仅 Codex 支持市场升级");
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           e + " plugin list --available --json @project",
                           e + " plugin marketplace list --json @app",
                           e + " plugin install p@m --scope project @project",
                           r.qoder ? e + " plugin uninstall p@m --scope local @project"
                                   : e + " plugin uninstall p@m --scope local -y @project",
                           e + " plugin disable p@m --scope user @project",
                           e + " plugin enable p@m --scope user @app",
                           e + " plugin marketplace add owner/repo @app",
                           e + " plugin marketplace remove m @app",
                       }));
  }

  {
    SCOPED_TRACE("codex");
    answer("codex.list", "out", "");
    const std::string config = "# mine\n[plugins.\"p@m\"]\nenabled = true # keep\n";
    testkit::write_file(codex_home_ / "config.toml", config);
    Json listed = ok("list_plugins", {{"workspaceId", ws_id_}, {"cli", "codex"}});
    EXPECT_EQ(listed, Json::parse(R"({"installed":[],"available":[]})"));
    EXPECT_EQ(ok("list_marketplaces", {{"cli", "codex"}}), Json::array());
    ok("install_plugin", {{"pluginId", "p@m"}, {"scope", "project"}, {"workspaceId", ws_id_}, {"cli", "codex"}});
    ok("uninstall_plugin", {{"pluginId", "p@m"}, {"scope", "project"}, {"workspaceId", ws_id_}, {"cli", "codex"}});
    ok("set_plugin_enabled", {{"pluginId", "p@m"}, {"enabled", false}, {"scope", "project"}, {"workspaceId", ws_id_}, {"cli", "codex"}});
    EXPECT_EQ(testkit::read_file(codex_home_ / "config.toml"), "# mine\n[plugins.\"p@m\"]\nenabled = false # keep\n");
    const std::string after = testkit::read_file(codex_home_ / "config.toml");
    EXPECT_EQ(call("set_plugin_enabled", {{"pluginId", "x@m"}, {"enabled", false}, {"scope", "user"}, {"workspaceId", nullptr}, {"cli", "codex"}})["err"],
              "not found: Codex 插件不存在:x@m");
    EXPECT_EQ(testkit::read_file(codex_home_ / "config.toml"), after) << "byte-identical after a refused switch";
    ok("add_marketplace", {{"source", "owner/openai-plugins"}, {"cli", "codex"}});
    ok("remove_marketplace", {{"name", "m"}, {"cli", "codex"}});
    ok("upgrade_marketplace", {{"name", "m"}, {"cli", "codex"}});
    EXPECT_EQ(calls(), (std::vector<std::string>{"codex plugin list @app", "codex plugin list @app", "codex plugin add p@m @app",
                                                 "codex plugin remove p@m @app",
                                                 "codex plugin marketplace add owner/openai-plugins @app",
                                                 "codex plugin marketplace remove m @app",
                                                 "codex plugin marketplace upgrade m @app"}));
  }

  {
    SCOPED_TRACE("hermes");
    Json listed = ok("list_plugins", {{"workspaceId", 12345}, {"cli", "hermes"}});
    EXPECT_EQ(listed["installed"].size(), 2u);
    EXPECT_EQ(listed["installed"][1], Json::parse(R"({"id":"mail","name":"mail","marketplace":"hermes","version":"","scope":"","enabled":false,"description":"","components":[],"displayName":"","category":""})"));
    EXPECT_EQ(listed["available"], Json::array());
    ok("install_plugin", {{"pluginId", "user/repo"}, {"scope", "project"}, {"workspaceId", ws_id_}, {"cli", "hermes"}});
    ok("uninstall_plugin", {{"pluginId", "web"}, {"scope", "user"}, {"workspaceId", ws_id_}, {"cli", "hermes"}});
    ok("set_plugin_enabled", {{"pluginId", "web"}, {"enabled", true}, {"scope", "user"}, {"workspaceId", ws_id_}, {"cli", "hermes"}});
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"list_marketplaces", {{"cli", "hermes"}}},
             {"add_marketplace", {{"source", "o/r"}, {"cli", "hermes"}}},
             {"remove_marketplace", {{"name", "m"}, {"cli", "hermes"}}},
             {"upgrade_marketplace", {{"name", "m"}, {"cli", "hermes"}}}}) {
      EXPECT_EQ(call(cmd, args)["err"], hermes_refusal) << cmd;
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"hermes plugins list --json @app", "hermes plugins install user/repo @app",
                                                 "hermes plugins uninstall web @app", "hermes plugins enable web @app"}));
  }

  // Values the CLI would take as options never reach it; bad output and failures come back
  // with the runner's texts.
  EXPECT_EQ(call("install_plugin", {{"pluginId", "--plugin-dir=/tmp"}, {"scope", "user"}, {"workspaceId", nullptr}, {"cli", "claude"}})["err"],
            "invalid input: 非法的插件 id:--plugin-dir=/tmp");
  EXPECT_EQ(call("add_marketplace", {{"source", "-c"}, {"cli", "qoder"}})["err"], "invalid input: 非法的市场来源:-c");
  answer("claude.list", "out", "Warning: new version\n{\"installed\":[]}");
  EXPECT_EQ(call("list_plugins", {{"workspaceId", nullptr}, {"cli", "claude"}})["err"],
            "internal: parse plugin list: expected value at line 1 column 1");
  answer("claude.install", "err", "\n  Plugin not found in any marketplace  \n");
  answer("claude.install", "exit", "1");
  EXPECT_EQ(call("install_plugin", {{"pluginId", "zz@m"}, {"scope", "user"}, {"workspaceId", nullptr}, {"cli", "claude"}})["err"],
            "internal: claude plugin install zz@m --scope user failed: Plugin not found in any marketplace");
  answer("hermes.list", "out", "\xff\xfe enabled x");
  EXPECT_TRUE(ok("list_plugins", {{"workspaceId", nullptr}, {"cli", "hermes"}})["installed"].empty());
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(PluginCommandsTest, ALiveClaudeTaskRestartsOnlyAfterAListedChange) {
  Json task = ok("create_task", {{"workspaceId", ws_id_}, {"title", "t"}, {"model", "sonnet"}, {"effort", "high"},
                                 {"permissionMode", "default"}, {"cliKind", "claude"}});
  ok("set_cli_path", {{"kind", "claude"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude"}});
  auto send_turn = [&](const std::string& text) {
    Json part = {{"kind", "text"}, {"text", text}};
    ok("send_message", {{"taskId", task["id"]}, {"parts", {part}}, {"displaySegments", {part}}});
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (e && (*e)["event"] == "task/status" && (*e)["payload"]["status"] == "success") return;
    }
    ADD_FAILURE() << "the turn did not end";
  };
  auto starts = [&] { return read_jsonl(log_ / "starts.jsonl").size(); };
  send_turn("one");
  ASSERT_EQ(starts(), 1u);
  // Changes that do not count: a refusal, a failure, a marketplace added through the CLI.
  call("add_marketplace", {{"source", "o/r"}, {"cli", "hermes"}});
  answer("hermes.install", "exit", "2");
  EXPECT_TRUE(call("install_plugin", {{"pluginId", "x"}, {"scope", "user"}, {"workspaceId", nullptr}, {"cli", "hermes"}}).contains("err"));
  ok("add_marketplace", {{"source", "o/r"}, {"cli", "codex"}});
  ok("list_plugins", {{"workspaceId", nullptr}, {"cli", "hermes"}});
  send_turn("two");
  EXPECT_EQ(starts(), 1u) << "the live process is reused";
  // A successful install in any family does.
  fs::remove(fake_ / "hermes.install.exit");
  ok("install_plugin", {{"pluginId", "x"}, {"scope", "user"}, {"workspaceId", nullptr}, {"cli", "hermes"}});
  send_turn("three");
  EXPECT_EQ(starts(), 2u) << "a process started before the change is not reused";
  send_turn("four");
  EXPECT_EQ(starts(), 2u);
  ok("remove_marketplace", {{"name", "m"}, {"cli", "codex"}});
  send_turn("five");
  EXPECT_EQ(starts(), 3u);
}

// The curated Codex marketplace comes from git (here the "official" URL rewritten to a
// local bare repository); only one download runs at a time, and the flag clears whatever
// the end.
TEST_F(PluginCommandsTest, OneCuratedDownloadAtATime) {
  const fs::path bare = root_.path() / "curated.git";
  const fs::path work = root_.path() / "curated-work";
  fs::create_directories(work);
  testkit::git(root_.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  testkit::git(work, {"init", "-q", "-b", "main"});
  testkit::write_file(work / ".agents" / "plugins" / "marketplace.json", R"({"name":"openai-curated"})");
  testkit::git(work, {"add", "-A"});
  testkit::git(work, {"commit", "-q", "-m", "c"});
  testkit::git(work, {"push", "-q", bare.string(), "main"});
  testkit::write_file(root_.path() / "gitconfig",
                      "[url \"file://" + bare.string() + "\"]\n\tinsteadOf = https://github.com/openai/plugins.git\n");
  // A git that waits for a go file before cloning, and fails when told to.
  const fs::path gate = root_.path() / "go";
  const fs::path fail = root_.path() / "fail";
  const fs::path cloning = root_.path() / "cloning";
  testkit::write_file(bin_ / "git", "#!/bin/sh\nif [ \"$1\" = clone ]; then\n  touch '" + cloning.string() + "'\n  while [ ! -e '" + gate.string() +
                                        "' ]; do sleep 0.05; done\n  if [ -e '" + fail.string() +
                                        "' ]; then echo 'fatal: told to fail' >&2; exit 128; fi\nfi\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(bin_ / "git", fs::perms::owner_all);
  // Codex itself is not needed for the download.
  fs::remove(bin_ / "codex");

  Json first;
  std::thread downloader([&] {
    auto other = connect();
    first = other->call("add_marketplace", {{"source", "HTTPS://github.com/OpenAI/plugins.git/"}, {"cli", "codex"}}, 60s);
  });
  // Once the first download's clone runs, a second one is refused at once.
  bool started = testkit::eventually([&] { return fs::exists(cloning); });
  Json second = started ? call("add_marketplace", {{"source", "openai/plugins"}, {"cli", "codex"}}) : Json();
  testkit::write_file(gate, "");
  downloader.join();
  ASSERT_TRUE(started) << first.dump();
  EXPECT_EQ(second.value("err", ""), "invalid input: 默认市场下载进行中") << second.dump();
  EXPECT_EQ(first, (Json{{"id", first["id"]}, {"ok", nullptr}})) << first.dump();
  EXPECT_EQ(testkit::read_file(codex_home_ / ".tmp" / "plugins" / ".agents" / "plugins" / "marketplace.json"),
            R"({"name":"openai-curated"})");

  testkit::write_file(fail, "");
  std::string err = call("add_marketplace", {{"source", "openai/plugins"}, {"cli", "codex"}}).value("err", "");
  EXPECT_EQ(err.rfind("io error: 克隆 openai/plugins 失败: ", 0), 0u) << err;
  fs::remove(fail);
  EXPECT_TRUE(call("add_marketplace", {{"source", "openai/plugins"}, {"cli", "codex"}}).contains("ok"))
      << "the flag cleared after the failure";
  EXPECT_TRUE(calls().empty()) << "no Codex CLI ran";
}

}  // namespace
}  // namespace tw::testing
