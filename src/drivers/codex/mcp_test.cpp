#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/codex/codex.h"
#include "support/testkit.h"

namespace tw::codex {
namespace {

const std::string kConfig = R"(# my codex
model = "gpt-5"

[mcp_servers.docs]   # docs server
command = "npx"
args = ["-y", "docs-mcp"]
enabled = false
# keep this note
startup_timeout_sec = 20

[profiles.p]
model = "m"
)";

struct CodexHome {
  testkit::TempDir dir{"tw-codex-mcp"};
  testkit::ScopedEnv env{"CODEX_HOME", dir.path().string()};
  fs::path config() const { return dir.path() / "config.toml"; }
};

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.text();
  }
  return "";
}

Json stdio(std::string command, Json args = nullptr, Json env = nullptr) {
  Json j = {{"type", "stdio"}, {"command", command}};
  if (!args.is_null()) j["args"] = args;
  if (!env.is_null()) j["env"] = env;
  return j;
}

TEST(CodexMcp, EditsKeepEveryUntouchedByte) {
  CodexHome home;
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::function<void()> edit;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"create on a file without servers", "model = \"m\"\n",
       [] { create_codex_mcp_server("fs", stdio("npx", {"-y", "@mcp/fs"}, {{"ROOT", "/tmp"}})); }, R"(model = "m"

[mcp_servers.fs]
command = "npx"
args = ["-y", "@mcp/fs"]
env = { ROOT = "/tmp" }
)"},
      {"create the first file", std::nullopt, [] { create_codex_mcp_server("fs", stdio("npx")); }, R"([mcp_servers.fs]
command = "npx"
)"},
      {"update keeps enabled and hand-written keys", kConfig,
       [] { update_codex_mcp_server("docs", stdio("uvx", {"docs"}, {{"B", "2"}, {"A", "1"}})); }, R"(# my codex
model = "gpt-5"

[mcp_servers.docs]   # docs server
command = "uvx"
args = ["docs"]
enabled = false
# keep this note
startup_timeout_sec = 20
env = { A = "1", B = "2" }

[profiles.p]
model = "m"
)"},
      {"stdio to http", kConfig,
       [] { update_codex_mcp_server("docs", {{"type", "http"}, {"url", "http://127.0.0.1:1/mcp"}, {"headers", {{"X", "y"}}}}); },
       R"(# my codex
model = "gpt-5"

[mcp_servers.docs]   # docs server
enabled = false
# keep this note
startup_timeout_sec = 20
url = "http://127.0.0.1:1/mcp"
http_headers = { X = "y" }

[profiles.p]
model = "m"
)"},
      {"numbers only: no args, empty env", kConfig, [] { update_codex_mcp_server("docs", stdio("npx", {1, 2}, {{"N", 1}})); },
       R"(# my codex
model = "gpt-5"

[mcp_servers.docs]   # docs server
command = "npx"
enabled = false
# keep this note
startup_timeout_sec = 20
env = {}

[profiles.p]
model = "m"
)"},
      {"sse like http", kConfig, [] { create_codex_mcp_server("events", {{"type", "sse"}, {"url", "http://h/sse"}}); },
       R"(# my codex
model = "gpt-5"

[mcp_servers.docs]   # docs server
command = "npx"
args = ["-y", "docs-mcp"]
enabled = false
# keep this note
startup_timeout_sec = 20

[mcp_servers.events]
url = "http://h/sse"

[profiles.p]
model = "m"
)"},
      {"update of a missing name creates it", kConfig, [] { update_codex_mcp_server("new", stdio("x")); }, R"(# my codex
model = "gpt-5"

[mcp_servers.docs]   # docs server
command = "npx"
args = ["-y", "docs-mcp"]
enabled = false
# keep this note
startup_timeout_sec = 20

[mcp_servers.new]
command = "x"

[profiles.p]
model = "m"
)"},
      {"switch on", kConfig,
       [] {
         set_codex_mcp_server_enabled("docs", true);
       },
       R"(# my codex
model = "gpt-5"

[mcp_servers.docs]   # docs server
command = "npx"
args = ["-y", "docs-mcp"]
enabled = true
# keep this note
startup_timeout_sec = 20

[profiles.p]
model = "m"
)"},
      {"delete", kConfig, [] { delete_codex_mcp_server("docs"); }, R"(# my codex
model = "gpt-5"

[profiles.p]
model = "m"
)"},
      {"CRLF without final line end", "a = 1\r\n[mcp_servers.x]\r\ncommand = \"c\"",
       [] { set_codex_mcp_server_enabled("x", false); }, "a = 1\r\n[mcp_servers.x]\r\ncommand = \"c\"\r\nenabled = false"},
      {"create inside an inline servers table", "mcp_servers = {}\n",
       [] { create_codex_mcp_server("x", stdio("c", {"a"})); },
       "mcp_servers = { x = { command = \"c\", args = [\"a\"] } }\n"},
      {"inline server table", "mcp_servers = { x = { command = \"c\", args = [\"a\"] } }\n",
       [] { update_codex_mcp_server("x", stdio("d")); }, R"(mcp_servers = { x = { command = "d" } }
)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.config());
    if (c.before) testkit::write_file(home.config(), *c.before);
    c.edit();
    std::string after = testkit::read_file(home.config());
    EXPECT_EQ(after, c.after) << "=====\n" << after << "=====";
  }
}

TEST(CodexMcp, RefusalsLeaveTheFileAlone) {
  CodexHome home;
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::function<void()> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"duplicate", kConfig, [] { create_codex_mcp_server("docs", stdio("x")); }, "同名 MCP 已存在:docs"},
      {"invalid definition", kConfig, [] { update_codex_mcp_server("docs", {{"type", "ws"}}); }, "不支持的类型：ws"},
      {"blank name", kConfig, [] { create_codex_mcp_server("  ", stdio("x")); }, "MCP 名称不能为空"},
      {"servers a string: create", "mcp_servers = \"x\"\n", [] { create_codex_mcp_server("a", stdio("x")); },
       "config.toml 的 mcp_servers 不是表"},
      {"servers a string: update", "mcp_servers = \"x\"\n", [] { update_codex_mcp_server("a", stdio("x")); },
       "config.toml 的 mcp_servers 不是表"},
      {"servers a string: switch", "mcp_servers = \"x\"\n", [] { set_codex_mcp_server_enabled("a", true); },
       "MCP 不存在:a"},
      {"server not a table", "[mcp_servers]\na = 1\n", [] { update_codex_mcp_server("a", stdio("x")); }, "a 不是表"},
      {"switch a missing server", kConfig, [] { set_codex_mcp_server_enabled("nope", true); }, "MCP 不存在:nope"},
      {"switch without a file", std::nullopt, [] { set_codex_mcp_server_enabled("nope", true); }, "MCP 不存在:nope"},
      {"delete a missing server", kConfig, [] { delete_codex_mcp_server("nope"); }, ""},
      {"delete without a file", std::nullopt, [] { delete_codex_mcp_server("nope"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.config());
    if (c.before) testkit::write_file(home.config(), *c.before);
    EXPECT_EQ(error_text(c.edit), c.error);
    EXPECT_EQ(fs::exists(home.config()), c.before.has_value());
    if (c.before) { EXPECT_EQ(testkit::read_file(home.config()), *c.before); }
  }
}

TEST(CodexMcp, ConcurrentCreatesAllLand) {
  CodexHome home;
  testkit::write_file(home.config(), kConfig);
  constexpr int kPerThread = 15;
  auto worker = [](std::string prefix) {
    for (int i = 0; i < kPerThread; ++i) create_codex_mcp_server(prefix + std::to_string(i), stdio("x"));
  };
  std::thread a(worker, "a"), b(worker, "b");
  a.join();
  b.join();
  auto doc = config_files::read_toml_document(home.config());
  EXPECT_EQ(doc.get({"mcp_servers"})->entries().size(), 1u + 2 * kPerThread);
  EXPECT_NE(testkit::read_file(home.config()).find("enabled = false\n# keep this note\nstartup_timeout_sec = 20\n"), std::string::npos);
}

}  // namespace
}  // namespace tw::codex

#include "drivers/codex/mcp_servers.h"

namespace tw::codex {
namespace {

TEST(CodexMcpListing, ServersInFileOrderInTheCommonForm) {
  auto listed = [](const std::string& toml) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : codex_mcp_servers_from_document(config_files::TomlDocument::parse(toml))) out.push_back(e.to_json());
    return out;
  };
  EXPECT_EQ(listed("").size(), 0u);
  EXPECT_EQ(listed("mcp_servers = { a = { command = \"x\" } }\n").size(), 0u) << "an inline table at top level";
  nlohmann::ordered_json got = listed(R"(
[mcp_servers.zeta]
command = "npx"
args = ["-y", "pkg", 3]
env = { K = "v", N = 1 }
url = "http://ignored"
enabled = "false"

[mcp_servers.alpha]
url = "http://h/mcp"
http_headers = { A = "1", B = 2 }
enabled = false

[mcp_servers."odd name"]
cwd = "/x"

[mcp_servers.plain]
type = "stdio"
)");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].dump(),
            R"({"id":"user|zeta","name":"zeta","scope":"user","transport":"stdio","summary":"npx -y pkg","enabled":true,"config":{"args":["-y","pkg"],"command":"npx","env":{"K":"v"},"type":"stdio"}})");
  EXPECT_EQ(got[1].dump(),
            R"({"id":"user|alpha","name":"alpha","scope":"user","transport":"http","summary":"http://h/mcp","enabled":false,"config":{"headers":{"A":"1"},"type":"http","url":"http://h/mcp"}})");
  EXPECT_EQ(got[2]["id"], "user|odd name");
  EXPECT_EQ(got[2]["config"], nlohmann::ordered_json::object()) << "neither command nor url";
  EXPECT_EQ(got[2]["transport"], "");
  EXPECT_EQ(got[3]["config"], nlohmann::ordered_json::object()) << "a type written in the file is not read";
}

}  // namespace
}  // namespace tw::codex
