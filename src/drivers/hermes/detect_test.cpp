// Detection pieces: language-server lines, the lsp row's count, string lists, the gateway
// text, and `hermes` runs against the fake CLI (failures, time-out).
#include "drivers/hermes/detect.h"

#include <gtest/gtest.h>

#include "drivers/hermes/test_support.h"
#include "support/testkit.h"

namespace tw::hermes {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

TEST(HermesDetect, LspListLines) {
  struct Case {
    std::string line;
    std::optional<HermesLspServer> server;
  };
  const Case cases[] = {
      {"pyright [installed] .py, .pyi", HermesLspServer{"pyright", "installed", {"py", "pyi"}}},
      {"  clangd [manual-only] ..c,, .h ,  ", HermesLspServer{"clangd", "manual_only", {"c", "h"}}},
      {"gopls [ missing ]", HermesLspServer{"gopls", "missing", {}}},
      {"name [a-b-c] x", HermesLspServer{"name", "a_b_c", {"x"}}},
      {"[installed] .py", std::nullopt},
      {"pyright [] .py", std::nullopt},
      {"pyright [installed .py", std::nullopt},
      {"pyright ] [installed", std::nullopt},
      {"Language servers:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_lsp_list_line(c.line), c.server);
  }
}

TEST(HermesDetect, LspRowCount) {
  std::vector<HermesLspServer> rows = {{"a", "installed", {}}, {"b", "missing", {}}, {"c", "manual_only", {}}};
  struct Case {
    std::string name;
    std::optional<std::string> text;
    std::vector<HermesLspServer> servers;
    bool installed;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"run failed", std::nullopt, rows, false, std::nullopt},
      {"count word wins", "servers (3/5) ready", rows, false, "3/5 已装"},
      {"all installed", "(5/5)", {}, true, "5/5 已装"},
      {"0/0 is no count word", "0/0\n", rows, false, "1/2 已装"},
      {"signed numbers", "[+2/+2]", {}, true, "2/2 已装"},
      {"rows counted", "a [installed]\nb [missing]", rows, false, "1/2 已装"},
      {"only installed rows", "x", {{"a", "installed", {}}}, true, "1/1 已装"},
      {"nothing countable", "no servers", {{"c", "manual_only", {}}}, false, std::nullopt},
      {"number too big is no count word", "99999999999/3", {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HermesComponentStatus row = lsp_component(c.text, c.servers);
    EXPECT_EQ(row.id, "lsp");
    EXPECT_EQ(row.installed, c.installed);
    EXPECT_EQ(row.detail, c.detail);
  }
}

TEST(HermesDetect, StringListsAndGatewayText) {
  auto parse = [](std::string_view t) { return *parse_yaml(std::string("v: ") + std::string(t) + "\n")->find("v"); };
  EXPECT_EQ(yaml_string_list(parse("web")), (std::vector<std::string>{"web"}));
  EXPECT_EQ(yaml_string_list(parse("[web, 5, !t file, [x]]")), (std::vector<std::string>{"web", "file"}));
  EXPECT_EQ(yaml_string_list(parse("~")), std::nullopt);
  EXPECT_EQ(yaml_string_list(parse("!t [a]")), std::nullopt);
  EXPECT_EQ(yaml_string_list(parse("{a: b}")), std::nullopt);

  struct Case {
    std::string text;
    bool running;
  };
  const Case cases[] = {{"Gateway is running", true},     {"GATEWAY RUNNING", true},
                        {"Gateway is not running", false}, {"running, then stopped", false},
                        {"idle", false}};
  for (const auto& c : cases) EXPECT_EQ(gateway_text_running(c.text), c.running) << c.text;
}

class HermesRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_.path());
    fs::copy_file(std::string(TW_SOURCE_DIR) + "/tests/fakes/hermes/hermes", bin_.path() / "hermes");
  }
  testing::HermesHome home_;
  testkit::TempDir bin_{"tw-hermes-bin"};
  testkit::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
};

TEST_F(HermesRuns, OutputFailuresAndTimeOut) {
  HermesRun v = hermes_cli_output({"--version"});
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.text, "Hermes Agent v0.9.2 (2025.12.1)\n");
  HermesRun bad = hermes_cli_output({"nope"});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "hermes: unknown command nope\n");
  {
    testkit::ScopedEnv mode("FAKE_HERMES_MODE", "hang-install");
    auto start = std::chrono::steady_clock::now();
    HermesRun hung = hermes_cli_output({"lsp", "install", "gopls"}, std::chrono::milliseconds(1500));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_FALSE(hung.ok);
    EXPECT_NE(hung.text.find("Installing gopls...\n"), std::string::npos) << hung.text;
    EXPECT_NE(hung.text.find("已终止"), std::string::npos) << hung.text;
  }
  testkit::ScopedEnv none("PATH", "/nonexistent");
  HermesRun missing = hermes_cli_output({"--version"});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text.rfind("未找到已安装的 hermes: ", 0), 0u) << missing.text;
}

TEST_F(HermesRuns, StatusFromAHermesHome) {
  testkit::write_file(home_.config(),
                      "web: {backend: 5}\nterminal: {backend: docker}\nplatform_toolsets: {telegram: [x]}\n"
                      "agent: {disabled_toolsets: tts}\ndelegation: {max_iterations: 3, z: [1]}\n");
  testkit::write_file(home_.env(), "OPENAI_API_KEY=x\nB=2\n");
  Json s = Json::parse(detect_hermes().dump());
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["version"], "0.9.2");
  EXPECT_EQ(s["env_keys"], Json::parse(R"(["OPENAI_API_KEY","B"])"));
  EXPECT_EQ(s["web_backend"], nullptr);
  EXPECT_EQ(s["terminal_backend"], "docker");
  EXPECT_EQ(s["cli_toolsets"], nullptr);
  EXPECT_EQ(s["disabled_toolsets"], Json::parse(R"(["tts"])"));
  EXPECT_EQ(s["delegation"], Json::parse(R"({"max_iterations":3,"z":[1]})"));
  EXPECT_EQ(s["components"][5], Json::parse(R"({"id":"lsp","installed":false,"detail":"1/3 已装"})"));
  EXPECT_EQ(s["lsp_servers"].size(), 4u);
  EXPECT_EQ(s["gateway"], Json::parse(R"({"running":false,"service_installed":false,"raw":"Gateway is not running\n"})"));
  EXPECT_EQ(s["os"], "linux");
  std::vector<std::string> keys;
  nlohmann::ordered_json ordered = detect_hermes();
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "version", "env_keys", "components", "lsp_servers",
                                            "web_backend", "terminal_backend", "cli_toolsets", "disabled_toolsets",
                                            "delegation", "gateway", "os"}));

  testkit::ScopedEnv mode("FAKE_HERMES_MODE", "version-fail,lsp-fail,gateway-caps");
  testkit::write_file(home_.config(), "a: [broken\n");
  s = Json::parse(detect_hermes().dump());
  EXPECT_EQ(s["version"], nullptr);
  EXPECT_EQ(s["lsp_servers"], Json::array());
  EXPECT_EQ(s["components"][5]["detail"], nullptr);
  EXPECT_EQ(s["disabled_toolsets"], Json::array());
  EXPECT_EQ(s["delegation"], nullptr);
  EXPECT_EQ(s["gateway"]["running"], false);
}

}  // namespace
}  // namespace tw::hermes
