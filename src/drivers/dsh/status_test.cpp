#include <gtest/gtest.h>

#include <thread>

#include "drivers/dsh/dsh.h"
#include "support/testkit.h"

namespace tw::dsh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ScopedEnv;
using testkit::TempDir;

fs::path fake_dsh() { return fs::path(TW_SOURCE_DIR) / "tests" / "fakes" / "dsh" / "dsh"; }

TEST(DshStatus, VersionToken) {
  struct Case { const char* text; std::optional<std::string> version; };
  for (const Case& c : {Case{"dsh/0.4.2 win32", "0.4.2"}, Case{"0.4.2", "0.4.2"}, Case{"DeepSeek Harness v1.2.3-beta.1\n", "1.2.3-beta.1"},
                        Case{"version 12 (build 7)", std::nullopt}, Case{"dsh 1.0, node 20", "1.0"}, Case{"", std::nullopt},
                        Case{"dsh unknown", std::nullopt}, Case{"x2 3.4)", "3.4"}, Case{"v1. 2.0", "1."}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version_token(c.text), c.version);
  }
}

TEST(DshStatus, PageStatus) {
  TempDir dir("tw-dsh-status");
  auto missing = dsh_page_status(dir / ".dsh", std::nullopt);
  // In the record's field order.
  EXPECT_EQ(dsh_status_to_json(missing).dump(),
            R"({"installed":false,"version":null,"resolvedPath":null,"dshHome":")" + (dir / ".dsh").string() +
                R"(","profileDir":")" + (dir / ".dsh" / "profiles" / "web").string() + R"("})");
  struct Case { const char* name; std::optional<std::string> output; const char* exit; const char* hang; std::optional<std::string> version; };
  const Case cases[] = {
      {"prints a version", "dsh/0.4.2 win32", "0", "", "0.4.2"},
      {"exits with 1", "dsh/0.4.2", "1", "", std::nullopt},
      {"prints no version", "DeepSeek Harness", "0", "", std::nullopt},
      {"hangs", "dsh/0.4.2", "0", "version", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv out("FAKE_DSH_VERSION", c.output);
    ScopedEnv code("FAKE_DSH_VERSION_EXIT", std::string(c.exit));
    ScopedEnv hang("FAKE_DSH_HANG", std::string(c.hang));
    auto start = std::chrono::steady_clock::now();
    auto s = dsh_page_status(dir / ".dsh", fake_dsh(), 1500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.resolved_path, fake_dsh().string());
    EXPECT_EQ(s.version, c.version);
  }
}

TEST(DshStatus, PluginsAndFeatures) {
  TempDir dir("tw-dsh-plugins");
  const fs::path home = dir / ".dsh";
  const fs::path manifest = home / "profiles" / "web" / "package.json";
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& f : dsh_features(dsh_installed_plugins(home))) out.push_back(f["featureId"].get<std::string>() + "=" + f["state"].get<std::string>());
    return out;
  };
  // No manifest: nothing installed, mcp missing, the built-in features still there.
  EXPECT_TRUE(dsh_installed_plugins(home).empty());
  EXPECT_EQ(states(), (std::vector<std::string>{"mcp=missing", "skills=builtin", "memory=builtin"}));
  EXPECT_EQ(dsh_features({})[0].dump(),
            R"({"featureId":"mcp","package":"@deepseek-ai/dsh-mcp-client","builtin":false,"state":"missing",)"
            R"("settingsCategory":"mcpServers"})");
  EXPECT_EQ(dsh_features({})[1]["package"], nullptr);

  struct Case { const char* name; std::string text; std::vector<DshPlugin> plugins; std::string mcp; std::string error; };
  const std::vector<Case> cases = {
      {"sorted, bundles marked, numeric version empty",
       R"({"dependencies":{"zeta":"1.0.0","@deepseek-ai/dsh-mcp-client":"^0.3.0","alpha":7},"dsh":{"profile":{"bundles":["alpha",3,"not-installed"]}}})",
       {{"@deepseek-ai/dsh-mcp-client", "^0.3.0", false}, {"alpha", "", true}, {"zeta", "1.0.0", false}}, "installed", ""},
      {"a name that only begins like the package", R"({"dependencies":{"@deepseek-ai/dsh-mcp-client-extra":"1"}})",
       {{"@deepseek-ai/dsh-mcp-client-extra", "1", false}}, "missing", ""},
      {"no dependencies", R"({"name":"p"})", {}, "missing", ""},
      {"dependencies not an object", R"({"dependencies":["a"]})", {}, "missing", ""},
      {"bundles not an array", R"({"dependencies":{"a":"1"},"dsh":{"profile":{"bundles":"a"}}})", {{"a", "1", false}}, "missing", ""},
      {"not JSON", "{broken", {}, "", " 不是有效 JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::write_file(manifest, c.text);
    if (!c.error.empty()) {
      try {
        dsh_installed_plugins(home);
        ADD_FAILURE() << "read";
      } catch (const AppError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("invalid input: " + manifest.string() + c.error, 0), 0u) << e.what();
      }
      continue;
    }
    EXPECT_EQ(dsh_installed_plugins(home), c.plugins);
    EXPECT_EQ(dsh_features(dsh_installed_plugins(home))[0]["state"], c.mcp);
  }
  EXPECT_EQ(dsh_plugins_to_json({{"a", "1", true}}), Json::parse(R"([{"name":"a","version":"1","isBundle":true}])"));
}

TEST(DshStatus, PluginArgvAndErrorTails) {
  EXPECT_EQ(dsh_plugin_argv("add", "@deepseek-ai/dsh-mcp-client"),
            (std::vector<std::string>{"plugin", "--profile", "web", "add", "@deepseek-ai/dsh-mcp-client"}));
  for (const char* bad : {"", "-g", "--registry=http://x", "-"}) {
    SCOPED_TRACE(bad);
    try {
      dsh_plugin_argv("add", bad);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid input: 非法插件包名: ") + bad);
    }
  }
  // Not trimmed: a name with spaces reaches dsh as one argument, which refuses it itself.
  EXPECT_EQ(dsh_plugin_argv("remove", " a b ")[4], " a b ");

  struct Case { const char* name; std::string err, out; std::optional<int> code; std::string expect; };
  const std::string long_err = std::string(3000, 'e') + "\n";
  const std::string cjk(1000, 'x');
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "错";  // 3000 bytes
  const std::vector<Case> cases = {
      {"both streams", "  boom \n", "\tout\n", 1, "boom\nout"},
      {"only stdout", "", "npm ERR!", 1, "npm ERR!"},
      {"nothing printed", " \n", "", 1, "dsh plugin add 退出码 Some(1)"},
      {"killed by a signal", "", "", std::nullopt, "dsh plugin add 退出码 None"},
      {"long stderr keeps its last 2000 bytes", long_err, "", 1, std::string(2000, 'e')},
      {"a cut inside a character moves forward", wide, "", 1, std::string(wide.substr(wide.size() - 1998))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dsh_plugin_error_text("add", c.err, c.out, c.code), c.expect);
  }
}

TEST(DshStatus, PluginCommandRunsDshAndIsOneAtATime) {
  TempDir dir("tw-dsh-plugin-run");
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv log("FAKE_DSH_LOG", (dir / "log.jsonl").string());
  const fs::path dsh_home = dir / "home" / ".dsh";
  dsh_plugin_command("add", "@deepseek-ai/dsh-mcp-client", fake_dsh());
  EXPECT_EQ(dsh_features(dsh_installed_plugins(dsh_home))[0]["state"], "installed");
  try {
    dsh_plugin_command("add", "no-such-package", fake_dsh());
    ADD_FAILURE() << "installed";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid input: npm error code E404\nnpm error 404 Not Found - GET no-such-package");
  }
  dsh_plugin_command("remove", "@deepseek-ai/dsh-mcp-client", fake_dsh());
  EXPECT_TRUE(dsh_installed_plugins(dsh_home).empty());

  // A hung install is killed at its limit; a second command meanwhile is refused.
  ScopedEnv hang("FAKE_DSH_HANG", std::string("plugin"));
  std::string first_error;
  std::thread hung([&] {
    try {
      dsh_plugin_command("add", "slow-package", fake_dsh(), 2s);
    } catch (const AppError& e) {
      first_error = e.what();
    }
  });
  ASSERT_TRUE(testkit::eventually([&] { return testkit::read_file(dir / "log.jsonl").find("slow-package") != std::string::npos; }));
  try {
    dsh_plugin_command("add", "other", fake_dsh(), 2s);
    ADD_FAILURE() << "ran beside the first";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid input: 已有 dsh 插件命令在运行，请等它结束后再试");
  }
  hung.join();
  EXPECT_EQ(first_error.rfind("invalid input: dsh plugin add 退出码 ", 0), 0u) << first_error;
}

}  // namespace
}  // namespace tw::dsh
