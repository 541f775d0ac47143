// The MCP commands through the running program, as the MCP settings page calls them, on a
// temporary HOME / CODEX_HOME / KIMI_CODE_HOME / XDG tree: every family's files checked
// after each call, concurrent edits, and an edit racing the CLI's own rewrite of its file.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <thread>

#include "support/testkit.h"
#include "support/workspace_program.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const Json kStdio = {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", "pkg"}}};
const Json kHttp = {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", {{"X-A", "1"}}}};

class McpServersTest : public WorkspaceProgramTest {
 protected:
  void SetUp() override {
    start({{"CODEX_HOME", (root_.path() / "codex-home").string()}, {"KIMI_CODE_HOME", (root_.path() / "kimi-home").string()}});
  }
  fs::path claude_json() const { return home() / ".claude.json"; }
  Json file(const fs::path& p) const { return Json::parse(testkit::read_file(p)); }
  // The workspace id sent: the test's workspace unless another value (null included) is given.
  Json ws_arg(const std::optional<Json>& ws) const { return ws ? *ws : Json(ws_id_); }
  Json args(const std::string& cli, const std::string& scope, const std::string& name, std::optional<Json> ws = {}) const {
    return {{"workspaceId", ws_arg(ws)}, {"scope", scope}, {"name", name}, {"cli", cli}};
  }
  Json create(const std::string& cli, const std::string& scope, const std::string& name, const Json& config) {
    Json a = args(cli, scope, name);
    a["config"] = config;
    return call("create_mcp_server", a);
  }
  Json list(const std::string& cli, std::optional<Json> ws = {}) {
    return ok("list_mcp_servers", {{"workspaceId", ws_arg(ws)}, {"cli", cli}});
  }
  // "id:enabled" of every listed entry, in order.
  std::vector<std::string> listed(const std::string& cli, std::optional<Json> ws = {}) {
    std::vector<std::string> out;
    for (const auto& e : list(cli, ws)) out.push_back(e["id"].get<std::string>() + (e["enabled"].get<bool>() ? ":on" : ":off"));
    return out;
  }
  void set_enabled(const std::string& cli, const std::string& scope, const std::string& name, bool on) {
    Json a = args(cli, scope, name);
    a["enabled"] = on;
    ok("set_mcp_server_enabled", a);
  }
};

using Ids = std::vector<std::string>;

TEST_F(McpServersTest, ClaudeAndDshShareTheHomeFile) {
  testkit::write_file(claude_json(), R"({"zeta":{"keep":true},"numStartups":3})");
  const std::string key = project_.string();
  EXPECT_TRUE(create("claude", "user", "a", kStdio).contains("ok"));
  EXPECT_EQ(file(claude_json())["mcpServers"]["a"], kStdio);
  EXPECT_EQ(file(claude_json())["numStartups"], 3) << "members unrelated to MCP stay";
  EXPECT_TRUE(create("dsh", "workspace", "a", kHttp).contains("ok")) << "the same name in the other scope";
  EXPECT_EQ(file(claude_json())["projects"][key]["mcpServers"]["a"], kHttp);
  EXPECT_EQ(create("claude", "workspace", "a", Json::object())["err"], "invalid input: 同范围已存在同名 MCP：a")
      << "the duplicate is reported before the validation";
  EXPECT_TRUE(create("claude", "workspace", "b", kStdio).contains("ok"));
  EXPECT_EQ(listed("dsh"), (Ids{"user|a:on", "workspace|a:on", "workspace|b:on"}));

  set_enabled("claude", "user", "a", false);
  set_enabled("claude", "user", "a", false);
  EXPECT_EQ(file(claude_json())["projects"][key]["disabledMcpServers"], Json::array({"a"})) << "once, whatever the scope";
  EXPECT_EQ(listed("claude"), (Ids{"user|a:off", "workspace|a:off", "workspace|b:on"}));
  EXPECT_EQ(listed("claude", Json(nullptr)), (Ids{"user|a:on"})) << "no workspace: nothing is switched off";
  Json no_ws = args("claude", "user", "a", Json(nullptr));
  no_ws["enabled"] = true;
  EXPECT_EQ(err("set_mcp_server_enabled", no_ws), "invalid input: 启用/停用需要激活工作区");
  Json unknown_ws = args("claude", "workspace", "c", Json(987654));
  unknown_ws["config"] = kStdio;
  EXPECT_EQ(err("create_mcp_server", unknown_ws), "invalid input: 工作区范围需要激活工作区") << "an unknown id is no workspace";

  ok("delete_mcp_server", args("claude", "user", "a"));
  Json doc = file(claude_json());
  EXPECT_FALSE(doc["mcpServers"].contains("a"));
  EXPECT_EQ(doc["projects"][key]["disabledMcpServers"], Json::array()) << "the delete also switches the name back on";
  Json up = args("claude", "workspace", "b");
  up["config"] = kHttp;
  ok("update_mcp_server", up);
  EXPECT_EQ(file(claude_json())["projects"][key]["mcpServers"]["b"], kHttp) << "replaced whole";
  EXPECT_EQ(file(claude_json())["zeta"], (Json{{"keep", true}}));

  // A malformed file: the listing shows nothing, the edits fail and leave it byte for byte.
  testkit::write_file(claude_json(), "{oops");
  EXPECT_EQ(list("claude"), Json::array());
  EXPECT_NE(create("claude", "user", "z", kStdio)["err"].get<std::string>().find("parse"), std::string::npos);
  EXPECT_EQ(testkit::read_file(claude_json()), "{oops");
  EXPECT_NE(program_->stderr_text().find("[mcp] read " + claude_json().string() + " failed:"), std::string::npos);
}

// The user's own files, written by hand or by the CLI (CRLF, four spaces, their own key
// order, escaped slashes, exponents), change only where a server switch went: the diff of
// each file is the one new member, in the file's own layout.
TEST_F(McpServersTest, SwitchesChangeOnlyTheSwitchedServer) {
  auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  const std::string original = crlf(
      "{\n    \"theme\": \"dark\",\n    \"mcpServers\": {\n        \"web\": {\n"
      "            \"url\": \"https:\\/\\/mcp.example.com\\/sse\",\n            \"timeout\": 1E+3,\n"
      "            \"type\": \"http\"\n        }\n    },\n    \"apiKeyHelper\": \"\u00e9\"\n}\n");
  struct Case {
    std::string cli;
    fs::path file;
    std::string added;  // what the switch adds, in the file's layout
  };
  const Case cases[] = {
      {"qoder", home() / ".qoder" / "settings.json", crlf(",\n            \"enabled\": false")},
      {"kimi", root_.path() / "kimi-home" / "mcp.json", crlf(",\n            \"enabled\": false")},
      {"pi", home() / ".pi" / "agent" / "mcp.json", crlf(",\n            \"disabled\": true")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli);
    testkit::write_file(c.file, original);
    set_enabled(c.cli, "user", "web", false);
    const std::string now = testkit::read_file(c.file);
    size_t head = 0;
    while (head < original.size() && head < now.size() && original[head] == now[head]) ++head;
    size_t tail = 0;
    while (tail < original.size() - head && tail < now.size() - head &&
           original[original.size() - 1 - tail] == now[now.size() - 1 - tail]) {
      ++tail;
    }
    const std::string removed = original.substr(head, original.size() - head - tail);
    const std::string added = now.substr(head, now.size() - head - tail);
    EXPECT_EQ(removed, "") << "--- removed\n" << removed << "\n+++ added\n" << added;
    EXPECT_EQ(added, c.added) << "--- removed\n" << removed << "\n+++ added\n" << added;
  }
}

TEST_F(McpServersTest, QoderAndKimiShareTheWorkspaceFile) {
  EXPECT_TRUE(create("qoder", "user", "q", kStdio).contains("ok"));
  EXPECT_EQ(file(home() / ".qoder" / "settings.json")["mcpServers"]["q"], kStdio);
  EXPECT_TRUE(create("kimi", "workspace", "shared", kHttp).contains("ok"));
  EXPECT_TRUE(create("kimi", "user", "k", kStdio).contains("ok"));
  EXPECT_EQ(file(root_.path() / "kimi-home" / "mcp.json")["mcpServers"]["k"], kStdio);
  EXPECT_EQ(listed("qoder"), (Ids{"user|q:on", "workspace|shared:on"}));
  EXPECT_EQ(listed("kimi"), (Ids{"user|k:on", "workspace|shared:on"}));

  set_enabled("qoder", "workspace", "shared", false);
  EXPECT_EQ(file(project_ / ".mcp.json")["mcpServers"]["shared"]["enabled"], false);
  EXPECT_EQ(listed("kimi"), (Ids{"user|k:on", "workspace|shared:off"}));
  set_enabled("kimi", "workspace", "shared", true);
  EXPECT_EQ(file(project_ / ".mcp.json")["mcpServers"]["shared"]["enabled"], true) << "written, not removed";
  Json missing = args("kimi", "user", "nope");
  missing["enabled"] = false;
  EXPECT_EQ(err("set_mcp_server_enabled", missing), "invalid input: MCP 不存在: nope");
  Json no_ws = args("qoder", "workspace", "shared", Json(nullptr));
  no_ws["enabled"] = false;
  EXPECT_EQ(err("set_mcp_server_enabled", no_ws), "invalid input: 启用/停用需要激活工作区");

  // Malformed files: Kimi's listing fails, Qoder's goes on with the other file.
  testkit::write_file(root_.path() / "kimi-home" / "mcp.json", "");
  EXPECT_NE(err("list_mcp_servers", {{"workspaceId", ws_id_}, {"cli", "kimi"}}).find("解析 "), std::string::npos);
  testkit::write_file(home() / ".qoder" / "settings.json", "[1]");
  EXPECT_EQ(listed("qoder"), (Ids{"workspace|shared:on"}));
  EXPECT_NE(create("qoder", "user", "x", kStdio)["err"].get<std::string>().find("is not a JSON object"), std::string::npos);
  EXPECT_EQ(testkit::read_file(home() / ".qoder" / "settings.json"), "[1]");
}

TEST_F(McpServersTest, PiOpenCodeCodexHermes) {
  // Pi: no "type" stored; adapter members survive; "disabled" is the switch.
  testkit::write_file(home() / ".pi" / "agent" / "mcp.json", R"({"mcpServers":{"p":{"command":"old","lifecycle":"lazy"}},"settings":{"x":1}})");
  Json up = args("pi", "user", "p");
  up["config"] = {{"type", "sse"}, {"url", "http://h/mcp"}, {"enabled", false}};
  ok("update_mcp_server", up);
  Json pi = file(home() / ".pi" / "agent" / "mcp.json");
  EXPECT_EQ(pi["mcpServers"]["p"], (Json{{"url", "http://h/mcp"}, {"lifecycle", "lazy"}}));
  EXPECT_EQ(pi["settings"], (Json{{"x", 1}}));
  set_enabled("pi", "user", "p", false);
  EXPECT_EQ(file(home() / ".pi" / "agent" / "mcp.json")["mcpServers"]["p"]["disabled"], true);
  Json p = list("pi")[0];
  EXPECT_EQ(p["transport"], "http");
  EXPECT_EQ(p["enabled"], false);
  EXPECT_TRUE(create("pi", "workspace", "w", kStdio).contains("ok"));
  EXPECT_EQ(file(project_ / ".pi" / "mcp.json")["mcpServers"]["w"], (Json{{"command", "npx"}, {"args", {"-y", "pkg"}}}));

  // OpenCode: the managed file, in OpenCode's own form.
  const fs::path oc = root_.path() / "data" / "com.tarnwheel.desktop" / "opencode" / "config" / "opencode" / "opencode.json";
  EXPECT_EQ(create("opencode", "workspace", "o", kStdio)["err"], "invalid input: OpenCode MCP 仅支持用户级");
  EXPECT_TRUE(create("opencode", "user", "o", kStdio).contains("ok"));
  EXPECT_EQ(file(oc)["mcp"]["o"], (Json{{"type", "local"}, {"command", {"npx", "-y", "pkg"}}, {"enabled", true}}));
  EXPECT_EQ(create("opencode", "user", "o", kStdio)["err"], "invalid input: 已存在同名 MCP:o");
  set_enabled("opencode", "workspace", "o", false);
  EXPECT_EQ(file(oc)["mcp"]["o"]["enabled"], false);
  Json o = list("opencode")[0];
  EXPECT_EQ(o["config"], kStdio);
  ok("delete_mcp_server", args("opencode", "workspace", "o"));
  EXPECT_EQ(file(oc)["mcp"], Json::object());

  // Codex: config.toml, listed in file order.
  const fs::path toml = root_.path() / "codex-home" / "config.toml";
  testkit::write_file(toml, "model = \"m\"\n\n[mcp_servers.zz]\nurl = \"http://z\"\nenabled = false\n");
  EXPECT_EQ(create("codex", "workspace", "c", kStdio)["err"], "invalid input: Codex MCP 仅支持用户级");
  EXPECT_TRUE(create("codex", "user", "aa", kStdio).contains("ok"));
  EXPECT_EQ(listed("codex"), (Ids{"user|zz:off", "user|aa:on"}));
  set_enabled("codex", "workspace", "zz", true);
  EXPECT_NE(testkit::read_file(toml).find("[mcp_servers.aa]"), std::string::npos);
  EXPECT_EQ(testkit::read_file(toml).rfind("model = \"m\"\n", 0), 0u) << "the rest of the file stays as written";
  EXPECT_EQ(listed("codex", Json(nullptr)), (Ids{"user|zz:on", "user|aa:on"}));

  // Hermes: user level only.
  EXPECT_EQ(err("list_mcp_servers", {{"workspaceId", ws_id_}, {"cli", "hermes"}}),
            "invalid input: Hermes 的 MCP 配置仅用户级(~/.hermes/config.yaml)");
  EXPECT_TRUE(create("hermes", "user", "h", kStdio).contains("ok"));
  EXPECT_NE(testkit::read_file(home() / ".hermes" / "config.yaml").find("mcp_servers"), std::string::npos);
  EXPECT_EQ(listed("hermes", Json(nullptr)), (Ids{"user|h:on"}));
  EXPECT_EQ(create("hermes", "workspace", "h2", kStdio)["err"], "invalid input: Hermes 的 MCP 配置仅用户级(~/.hermes/config.yaml)");

  // The argument reader refuses a scope that is neither user nor workspace.
  Json bad = args("claude", "project", "x");
  bad["config"] = kStdio;
  EXPECT_NE(err("create_mcp_server", bad).find("invalid args `scope`"), std::string::npos);
}

// Edits from several connections at once, and the CLI rewriting its file in the middle of
// our edit: every change lands.
TEST_F(McpServersTest, ConcurrentEditsAndAnOutsideRewriteLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      auto ws = connect();
      for (int i = 0; i < 6; ++i) {
        Json a = args("claude", "user", "s" + std::to_string(t) + "_" + std::to_string(i));
        a["config"] = kStdio;
        Json r = ws->call("create_mcp_server", a, 30s);
        EXPECT_TRUE(r.contains("ok")) << r.dump();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(file(claude_json())["mcpServers"].size(), 24u);

  // A large file keeps our edit busy for a while; the CLI rewrites the file (a new file
  // renamed over it, as Claude Code does) as soon as our edit opens it.
  Json big = file(claude_json());
  for (int i = 0; i < 40000; ++i) big["projects"]["/p" + std::to_string(i)] = {{"allowedTools", Json::array({"Bash", "Edit"})}, {"history", Json::array({"x"})}};
  testkit::write_file(claude_json(), big.dump());
  // The CLI's new file is ready beforehand, so that only the rename races our edit.
  Json theirs = big;
  theirs["numStartups"] = 42;
  testkit::write_file(claude_json().string() + ".cli", theirs.dump());
  int in = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, claude_json().c_str(), IN_OPEN), 0);
  std::thread cli([&] {
    char buf[4096];
    ASSERT_GT(::read(in, buf, sizeof buf), 0);
    fs::rename(claude_json().string() + ".cli", claude_json());
  });
  Json a = args("claude", "workspace", "raced");
  a["config"] = kStdio;
  Json r = call("create_mcp_server", a);
  cli.join();
  ::close(in);
  EXPECT_TRUE(r.contains("ok")) << r.dump();
  Json after = file(claude_json());
  EXPECT_EQ(after["numStartups"], 42) << "the CLI's rewrite survives our edit";
  EXPECT_TRUE(after["projects"][project_.string()]["mcpServers"].contains("raced")) << "and our edit survives it";
  EXPECT_EQ(after["mcpServers"].size(), 24u);
}

}  // namespace
}  // namespace tw::testing
