// The Pi package commands through the running program, over the WebSocket as the settings
// page calls them: with a fake `pi` that edits the settings files, with the pinned real
// `pi` against a loopback npm registry, and the update check against that registry.
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <thread>

#include "platform/process.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const fs::path kSource = TW_SOURCE_DIR;

// tests/fakes/npm_registry.py with the given configuration, ended with the test.
class FakeRegistry {
 public:
  FakeRegistry(const fs::path& dir, const Json& config) : config_(dir / "registry.json") {
    testkit::write_file(config_, config.dump());
    platform::SpawnOptions o;
    o.program = "python3";
    o.args = {(kSource / "tests" / "fakes" / "npm_registry.py").string(), config_.string()};
    child_.emplace(platform::ChildProcess::spawn(o, io_.get_executor()));
    std::string first;
    asio::read_until(*child_->stdout_pipe, asio::dynamic_buffer(first), '\n');
    if (first.rfind("PORT ", 0) != 0) throw std::runtime_error("registry did not start: " + first);
    port_ = std::stoi(first.substr(5));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string requests() const { return testkit::read_file(config_.string() + ".log"); }

 private:
  fs::path config_;
  asio::io_context io_;
  std::optional<platform::ChildProcess> child_;
  int port_ = 0;
};

class PiPackagesTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> extra, const fs::path& pi_dir = kSource / "tests" / "fakes" / "pi_packages") {
    auto env = isolated_env(root_);
    extra["PATH"] = pi_dir.string() + ":" + env["PATH"];
    extra["FAKE_PI_LOG"] = (root_ / "pi.log").string();
    program_.emplace(root_, std::vector<std::string>{}, extra);
    ws_.emplace(port(), options());
    workspace_ = ok("open_workspace", {{"path", work_.string()}})["id"];
  }
  unsigned short port() { return program_->port(); }
  WsClient::Options options() {
    WsClient::Options o;
    o.query_token = program_->token();
    o.origin = "http://127.0.0.1:" + std::to_string(port());
    return o;
  }
  Json call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout = 120s) {
    return ws_->call(cmd, args, timeout);
  }
  Json ok(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout = 120s) {
    return ws_->ok(cmd, args, timeout);
  }
  std::string err(const std::string& cmd, const Json& args) { return call(cmd, args).value("err", ""); }
  std::vector<Json> runs() {
    std::vector<Json> out;
    for (auto& l : testkit::read_jsonl(root_ / "pi.log"))
      if (l.contains("argv")) out.push_back(l);
    return out;
  }
  fs::path user_settings() { return root_ / "home" / ".pi" / "agent" / "settings.json"; }

  testkit::TempDir tmp_;
  fs::path root_ = tmp_.path();
  fs::path work_ = [this] {
    fs::create_directories(tmp_.path() / "work");
    return tmp_.path() / "work";
  }();
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  int64_t workspace_ = 0;
};

TEST_F(PiPackagesTest, ListFiltersInstallUpdateRemoveWithTheFakePi) {
  start({{"HTTPS_PROXY", "http://proxy.invalid:3128"}});
  EXPECT_EQ(ok("pi_packages_list", Json::object()), Json::array());
  EXPECT_EQ(ok("pi_packages_list", {{"workspaceId", workspace_}}), Json::array());

  EXPECT_TRUE(ok("pi_package_install", {{"source", " npm:pi-subagents@0.40.0 "}, {"scope", "user"}}).is_null());
  EXPECT_TRUE(ok("pi_package_install", {{"source", "npm:pi-mcp-adapter"}, {"scope", "project"}, {"workspaceId", workspace_}}).is_null());
  EXPECT_TRUE(ok("pi_package_update", {{"source", nullptr}, {"scope", "project"}, {"workspaceId", workspace_}}).is_null());
  auto r = runs();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["argv"], Json::parse(R"(["install","npm:pi-subagents@0.40.0"])"));
  EXPECT_NE(r[0]["cwd"], work_.string());
  EXPECT_EQ(r[1]["argv"], Json::parse(R"(["install","npm:pi-mcp-adapter","-l"])"));
  EXPECT_EQ(r[1]["cwd"], work_.string());
  EXPECT_EQ(r[2]["argv"], Json::parse(R"(["update","--extensions"])"));
  EXPECT_EQ(r[2]["cwd"], work_.string());
  // The system proxy reaches pi with the loopback no-proxy list.
  EXPECT_EQ(r[0]["env"]["https_proxy"], "http://proxy.invalid:3128");
  EXPECT_EQ(r[0]["env"]["NO_PROXY"], "localhost,127.0.0.1,::1");

  Json list = ok("pi_packages_list", {{"workspaceId", workspace_}});
  ASSERT_EQ(list.size(), 2u);
  // The capability states follow the listing: listed but not on disk is "missing".
  Json features = ok("pi_supported_features", {{"workspaceId", workspace_}});
  ASSERT_EQ(features.size(), 4u);
  EXPECT_EQ(features[1]["featureId"], "subagents");
  EXPECT_EQ(features[1]["state"], "missing");
  EXPECT_EQ(features[1]["scope"], "user");
  EXPECT_EQ(features[0]["scope"], "project");
  Json status = ok("pi_page_status", Json::object());
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["version"], "0.73.1");
  EXPECT_EQ(status["resolvedPath"], (kSource / "tests" / "fakes" / "pi_packages" / "pi").string());
  EXPECT_EQ(status["settingsPath"], user_settings().string());
  EXPECT_EQ(list[0]["scope"], "user");
  EXPECT_EQ(list[0]["identity"], "pi-subagents");
  EXPECT_EQ(list[0]["supportedFeatureId"], "subagents");
  EXPECT_EQ(list[0]["compatibility"], "supported");
  EXPECT_EQ(list[1]["scope"], "project");
  EXPECT_EQ(list[1]["pinned"], false);
  EXPECT_EQ(list[1]["installed"], false);
  // Filters: the text entry becomes an object, other keys of the file stay.
  Json settings = Json::parse(testkit::read_file(user_settings()));
  settings["theme"] = "dark";
  testkit::write_file(user_settings(), settings.dump());
  EXPECT_TRUE(ok("pi_package_filters_set", {{"source", "npm:pi-subagents@0.40.0"},
                                            {"scope", "user"},
                                            {"filters", {{"autoload", false}, {"skills", {"-a", "!b"}}, {"unknown", 1}}}})
                  .is_null());
  settings = Json::parse(testkit::read_file(user_settings()));
  EXPECT_EQ(settings["theme"], "dark");
  EXPECT_EQ(settings["packages"][0], Json::parse(R"({"source":"npm:pi-subagents@0.40.0","autoload":false,"skills":["-a","!b"]})"));
  list = ok("pi_packages_list", Json::object());
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[0]["filters"]["skills"], Json::parse(R"(["-a","!b"])"));
  EXPECT_TRUE(ok("pi_package_filters_set", {{"source", "npm:pi-subagents@0.40.0"},
                                            {"scope", "user"},
                                            {"filters", Json::parse(R"([null,null,null,null,null])")}})
                  .is_null());
  EXPECT_EQ(Json::parse(testkit::read_file(user_settings()))["packages"][0],
            Json::parse(R"({"source":"npm:pi-subagents@0.40.0"})"));

  struct Refusal {
    const char* cmd;
    Json args;
    std::string error;
  };
  const Refusal refusals[] = {
      {"pi_package_filters_set", {{"source", "npm:pi-mcp-adapter"}, {"scope", "project"}, {"filters", Json::object()}},
       "invalid input: 项目级 Pi Package 需要已加入 TarnWhel 的活动工作区"},
      {"pi_package_filters_set", {{"source", "npm:none"}, {"scope", "user"}, {"filters", Json::object()}},
       "not found: 未找到 Pi Package: npm:none"},
      {"pi_package_install", {{"source", "npm:x"}, {"scope", "user"}, {"workspaceId", 999}}, "not found: workspace 999"},
      {"pi_packages_list", {{"workspaceId", 999}}, "not found: workspace 999"},
      {"pi_package_install", {{"source", "npm:x"}, {"scope", "project"}},
       "invalid input: 项目级 Pi Package 需要已加入 TarnWhel 的活动工作区"},
      {"pi_package_install", {{"source", "-e"}, {"scope", "user"}}, "invalid input: Pi Package source 为空、过长或包含控制字符"},
      {"pi_package_install", {{"source", " \t "}, {"scope", "user"}}, "invalid input: Pi Package source 为空、过长或包含控制字符"},
      {"pi_package_install", {{"source", "fail:x"}, {"scope", "user"}}, "invalid input: error: not found"},
      {"pi_package_remove", {{"source", "quiet:x"}, {"scope", "user"}}, "invalid input: pi remove 退出码 3"},
      {"pi_package_install", {{"source", "npm:x"}, {"scope", "global"}},
       "invalid args `scope` for command `pi_package_install`: unknown variant `global`, expected `user` or `project`"},
      {"pi_package_filters_set", {{"source", "npm:x"}, {"scope", "user"}, {"filters", {{"skills", {"a", 1}}}}},
       "invalid args `filters` for command `pi_package_filters_set`: filters.skills 只能包含文本"},
  };
  const size_t before = runs().size();
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.cmd + std::string(" ") + c.args.dump());
    EXPECT_EQ(err(c.cmd, c.args), c.error);
  }
  // Only the two sources pi itself refused ran it; the rest never started a process.
  EXPECT_EQ(runs().size(), before + 2);

  // Shell characters travel as one argument and never reach a shell.
  const std::string odd = "./odd dir; touch " + (root_ / "pwned").string() + " $(id)";
  EXPECT_TRUE(ok("pi_package_install", {{"source", odd}, {"scope", "user"}}).is_null());
  EXPECT_EQ(runs().back()["argv"], Json::array({"install", odd}));
  EXPECT_FALSE(fs::exists(root_ / "pwned"));

  EXPECT_TRUE(ok("pi_package_remove", {{"source", "npm:pi-subagents@0.40.0"}, {"scope", "user"}}).is_null());
  list = ok("pi_packages_list", Json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["source"], odd);
}

TEST_F(PiPackagesTest, OneOperationAtATimeAndAHungOneIsKilled) {
  start({{"FAKE_PI_HANG", "1"}, {"TW_PI_PACKAGE_TIMEOUT_MS", "3000"}});
  WsClient other(port(), options());
  Json first;
  const auto started = std::chrono::steady_clock::now();
  std::thread hung([&] { first = other.call("pi_package_install", {{"source", "npm:slow"}, {"scope", "user"}}, 60s); });
  ASSERT_TRUE(testkit::eventually([&] { return testkit::read_jsonl(root_ / "pi.log").size() >= 2; }));
  EXPECT_EQ(err("pi_package_remove", {{"source", "npm:other"}, {"scope", "user"}}),
            "invalid input: 已有 Pi Package 操作在运行，请等它结束后再试");
  // Listing still answers while the operation runs.
  EXPECT_EQ(ok("pi_packages_list", Json::object()), Json::array());
  hung.join();
  EXPECT_EQ(first.value("err", ""), "invalid input: pi install 超过 3 秒未结束，已终止") << first.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  auto log = testkit::read_jsonl(root_ / "pi.log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(testkit::gone_within(log[0]["pid"].get<pid_t>()));
  EXPECT_TRUE(testkit::gone_within(log[1]["child"].get<pid_t>()));
  // Once the killed run is over, the next one runs.
  EXPECT_EQ(err("pi_package_remove", {{"source", "npm:other"}, {"scope", "user"}}),
            "invalid input: pi remove 超过 3 秒未结束，已终止");
}

TEST_F(PiPackagesTest, UpdateCheckAgainstALoopbackRegistry) {
  FakeRegistry registry(root_, Json::parse(R"({"answers":{
      "pi-mcp-adapter":{"body":"{\"dist-tags\":{\"latest\":\"2.18.0\"}}"},
      "pi-subagents":{"status":404},
      "@tarnwheel/pi-hooks":{"body":"<html>not json"},
      "pi-hermes-memory":{"hang":true}}})"));
  start({{"npm_config_registry", registry.url()}, {"TW_PI_UPDATE_CHECK_TIMEOUT_MS", "2000"}});
  Json rows = ok("pi_package_check_updates", Json::object(), 60s);
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  EXPECT_EQ(rows[0], Json::parse(R"({"identity":"pi-mcp-adapter","manifestVersion":"2.18.0","npmLatest":"2.18.0","error":null})"));
  EXPECT_EQ(rows[1], Json::parse(R"({"identity":"pi-subagents","manifestVersion":"0.40.0","npmLatest":null,"error":"HTTP 404 Not Found"})"));
  EXPECT_EQ(rows[2]["error"].get<std::string>().rfind("响应解析失败: ", 0), 0u) << rows[2].dump();
  EXPECT_EQ(rows[3]["npmLatest"], nullptr);
  EXPECT_EQ(rows[3]["error"].get<std::string>().rfind("请求失败: ", 0), 0u) << rows[3].dump();
  // The scoped name travels with its "/" encoded.
  EXPECT_NE(registry.requests().find("GET /@tarnwheel%2fpi-hooks\n"), std::string::npos) << registry.requests();
}

// The pinned pi CLI (tests/peers) installs, updates, lists and removes a package served by
// the loopback registry and a local folder package; the listing agrees with `pi list`.
TEST_F(PiPackagesTest, RealPiInstallsUpdatesAndRemoves) {
  const fs::path bin = kSource / "tests" / "peers" / "node_modules" / ".bin";
  if (!fs::exists(bin / "pi")) GTEST_SKIP() << "the pinned pi is not installed";
  const fs::path pack = root_ / "pack";
  testkit::write_file(pack / "package.json",
                      R"({"name":"pi-demo-pack","version":"1.0.0","keywords":["pi-package"],"pi":{"extensions":["./extensions"]}})");
  testkit::write_file(pack / "extensions" / "demo.ts", "export default function () {}\n");
  const fs::path local = root_ / "local-pack";
  testkit::write_file(local / "skills" / "s1" / "SKILL.md", "---\nname: s1\ndescription: a skill\n---\nhi\n");
  FakeRegistry registry(root_, {{"packages", {{"pi-demo-pack", {{"latest", "1.0.0"}, {"versions", {{"1.0.0", pack.string()}}}}}}}});
  std::map<std::string, std::string> npm = {
      {"npm_config_registry", registry.url()},      {"npm_config_cache", (root_ / "npm-cache").string()},
      {"npm_config_prefix", (root_ / "npm-global").string()}, {"npm_config_audit", "false"},
      {"npm_config_fund", "false"},                 {"npm_config_update_notifier", "false"},
      {"HTTPS_PROXY", registry.url()},              {"HTTP_PROXY", registry.url()},
  };
  start(npm, bin);

  auto pi_list = [&] {
    platform::SpawnOptions o;
    o.program = (bin / "pi").string();
    o.args = {"list"};
    o.env = platform::Environment::current();
    o.env.set("HOME", (root_ / "home").string());
    for (auto& [k, v] : npm) o.env.set(k, v);
    auto out = platform::run_to_completion(o, 60s);
    EXPECT_TRUE(out.status.success()) << out.err;
    return out.out;
  };

  EXPECT_TRUE(ok("pi_package_install", {{"source", "npm:pi-demo-pack@1.0.0"}, {"scope", "user"}}).is_null());
  EXPECT_TRUE(ok("pi_package_install", {{"source", local.string()}, {"scope", "user"}}).is_null());
  EXPECT_TRUE(ok("pi_package_update", {{"source", "npm:pi-demo-pack@1.0.0"}, {"scope", "user"}}).is_null());
  EXPECT_TRUE(ok("pi_package_update", {{"source", nullptr}, {"scope", "user"}}).is_null());
  EXPECT_NE(registry.requests().find("GET /-/tarballs/pi-demo-pack-1.0.0.tgz"), std::string::npos);

  EXPECT_EQ(ok("pi_page_status", Json::object())["version"], "0.73.1");
  const std::string listed = pi_list();
  Json list = ok("pi_packages_list", {{"workspaceId", workspace_}});
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // Every source pi lists is listed, in pi's order, in user scope.
  size_t at = 0;
  for (const auto& p : list) {
    EXPECT_EQ(p["scope"], "user");
    size_t found = listed.find("  " + p["source"].get<std::string>() + "\n", at);
    EXPECT_NE(found, std::string::npos) << p["source"] << " not in:\n" << listed;
    at = found;
  }
  EXPECT_EQ(list[0]["identity"], "pi-demo-pack");
  EXPECT_EQ(list[0]["requestedVersion"], "1.0.0");
  EXPECT_EQ(list[0]["pinned"], true);
  // pi 0.73.1 installs user-scope npm packages with `npm install -g` into npm's global
  // folder, not under its agent home; the listing looks under the agent home, so the
  // package that `pi list` shows at npm's global folder is shown here as not installed.
  EXPECT_NE(listed.find((root_ / "npm-global" / "lib" / "node_modules" / "pi-demo-pack").string()), std::string::npos);
  EXPECT_EQ(list[0]["installed"], false);
  // The local folder: pi wrote it relative to its settings file; both resolve it alike.
  EXPECT_EQ(list[1]["sourceKind"], "local");
  EXPECT_EQ(list[1]["installed"], true);
  EXPECT_EQ(list[1]["identity"], fs::canonical(local).string());
  EXPECT_NE(listed.find("    " + fs::canonical(local).string() + "\n"), std::string::npos) << listed;
  EXPECT_EQ(list[1]["resources"]["skills"], Json::array({"./skills"}));

  // Project scope: installed under the workspace's .pi, where the listing looks.
  const Json in_project = {{"source", "npm:pi-demo-pack"}, {"scope", "project"}, {"workspaceId", workspace_}};
  EXPECT_TRUE(ok("pi_package_install", in_project).is_null());
  EXPECT_TRUE(ok("pi_package_update", in_project).is_null());
  list = ok("pi_packages_list", {{"workspaceId", workspace_}});
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[2]["scope"], "project");
  EXPECT_EQ(list[2]["installed"], true);
  EXPECT_EQ(list[2]["resolvedVersion"], "1.0.0");
  EXPECT_EQ(list[2]["resolvedPath"], (work_ / ".pi" / "npm" / "node_modules" / "pi-demo-pack").string());
  EXPECT_EQ(list[2]["resources"]["extensions"], Json::array({"./extensions"}));
  EXPECT_EQ(list[2]["pinned"], false);
  EXPECT_TRUE(ok("pi_package_remove", in_project).is_null());
  EXPECT_EQ(ok("pi_packages_list", {{"workspaceId", workspace_}}).size(), 2u);

  EXPECT_TRUE(ok("pi_package_remove", {{"source", "npm:pi-demo-pack@1.0.0"}, {"scope", "user"}}).is_null());
  EXPECT_TRUE(ok("pi_package_remove", {{"source", local.string()}, {"scope", "user"}}).is_null());
  EXPECT_EQ(ok("pi_packages_list", Json::object()), Json::array());
  EXPECT_EQ(pi_list().find("pi-demo-pack"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "npm-global" / "lib" / "node_modules" / "pi-demo-pack"));
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

// Processes whose working folder is `dir` (a probe runs in its workspace folder).
std::vector<pid_t> processes_in(const fs::path& dir) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (!ec && cwd == dir && testkit::process_alive(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(PiPackagesTest, MemoryConfigGetAndSet) {
  start({});
  const fs::path file = root_ / "home" / ".pi" / "agent" / "hermes-memory-config.json";
  Json config = ok("pi_memory_config_get", Json::object());
  EXPECT_EQ(config["memoryMode"], "policy-only");
  EXPECT_EQ(config["sessionSearchVariant"], "legacy");
  EXPECT_EQ(config.size(), 15u);

  testkit::write_file(file, R"({"mine":true,"memoryMode":"verbose","memoryCharLimit":0,"nudgeInterval":7.5})");
  config = ok("pi_memory_config_get", Json::object());
  EXPECT_EQ(config["memoryMode"], "policy-only");
  EXPECT_EQ(config["memoryCharLimit"], 0);
  EXPECT_EQ(config["nudgeInterval"], 10);
  // The value read back is refused on save, and nothing is written.
  EXPECT_EQ(err("pi_memory_config_set", {{"config", config}}), "invalid input: memoryCharLimit 必须在 1 到 1000000 之间");
  config["memoryCharLimit"] = 1000000;
  config["memoryMode"] = "verbose";
  EXPECT_EQ(err("pi_memory_config_set", {{"config", config}}), "invalid input: memoryMode 不支持值 verbose");
  Json partial = config;
  partial.erase("flushMinTurns");
  EXPECT_EQ(err("pi_memory_config_set", {{"config", partial}}),
            "invalid args `config` for command `pi_memory_config_set`: missing field `flushMinTurns`");
  EXPECT_EQ(Json::parse(testkit::read_file(file))["memoryMode"], "verbose");

  config["memoryMode"] = "legacy-inject";
  config["sessionSearchVariant"] = "anchors";
  config["memoryOverflowStrategy"] = "reject";
  EXPECT_TRUE(ok("pi_memory_config_set", {{"config", config}}).is_null());
  Json written = Json::parse(testkit::read_file(file));
  EXPECT_EQ(written["mine"], true);
  EXPECT_EQ(written["sessionSearch"], Json::parse(R"({"variant":"anchors"})"));
  EXPECT_EQ(written["autoConsolidate"], false);
  EXPECT_EQ(ok("pi_memory_config_get", Json::object()), config);

  testkit::write_file(file, "[1]");
  EXPECT_NE(err("pi_memory_config_get", Json::object()), "");
}

TEST_F(PiPackagesTest, PaletteProbesWithTheFakePiLeaveNoProcess) {
  start({{"TW_PI_PALETTE_PROBE_TIMEOUT_MS", "1500"}});
  struct Mode {
    const char* mode;
    int runs;
    std::vector<std::string> names;
  };
  const Mode modes[] = {
      {"reply", 14, {"compact", "fake-cmd"}},
      {"exit", 4, {"compact"}},
      {"silent", 2, {"compact"}},
  };
  int probes = 0;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    const fs::path dir = root_ / m.mode;
    testkit::write_file(dir / "probe-mode", m.mode);
    const int64_t ws = ok("open_workspace", {{"path", dir.string()}})["id"];
    for (int i = 0; i < m.runs; ++i) {
      Json entries = ok("refresh_commands", {{"workspaceId", ws}, {"cli", "pi"}}, 60s);
      std::vector<std::string> names;
      for (const auto& e : entries) names.push_back(e["name"]);
      EXPECT_EQ(names, m.names);
      ++probes;
    }
    EXPECT_TRUE(testkit::eventually([&] { return processes_in(dir).empty(); }, 5s));
  }
  EXPECT_EQ(probes, 20);
  size_t seen = 0;
  for (const auto& l : testkit::read_jsonl(root_ / "pi.log")) {
    if (!l.contains("probe")) continue;
    ++seen;
    EXPECT_EQ(l["probe"], Json::parse(R"(["--mode","rpc","--no-session"])"));
    EXPECT_TRUE(testkit::gone_within(l["pid"].get<pid_t>()));
    EXPECT_TRUE(testkit::gone_within(l["child"].get<pid_t>()));
  }
  EXPECT_EQ(seen, 20u);
  EXPECT_NE(program_->stderr_text().find("[pi palette] running get_commands failed, falling back: invalid input: Pi 命令探针 1.5 秒内未返回"),
            std::string::npos);
}

TEST_F(PiPackagesTest, PaletteProbeWithTheRealPi) {
  const fs::path bin = kSource / "tests" / "peers" / "node_modules" / ".bin";
  if (!fs::exists(bin / "pi")) GTEST_SKIP() << "the pinned pi is not installed";
  testkit::write_file(root_ / "home" / ".pi" / "agent" / "extensions" / "hello.ts",
                      "export default function (pi: any) {\n"
                      "  pi.registerCommand(\"hello-ext\", { description: \"Say hello\", handler: async () => {} });\n"
                      "}\n");
  testkit::write_file(work_ / ".pi" / "prompts" / "fix.md", "---\ndescription: Fix it\n---\nFix the bug\n");
  start({{"HTTPS_PROXY", "http://127.0.0.1:9"}, {"NO_PROXY", "127.0.0.1,localhost"}}, bin);
  for (int i = 0; i < 5; ++i) {
    Json entries = ok("refresh_commands", {{"workspaceId", workspace_}, {"cli", "pi"}}, 60s);
    ASSERT_GE(entries.size(), 3u) << entries.dump() << program_->stderr_text();
    EXPECT_EQ(entries[0]["id"], "builtin:compact");
    std::map<std::string, Json> by_name;
    for (const auto& e : entries) by_name[e["name"]] = e;
    ASSERT_TRUE(by_name.count("hello-ext")) << entries.dump();
    EXPECT_EQ(by_name["hello-ext"]["source"], "user");
    EXPECT_EQ(by_name["hello-ext"]["description"], "Say hello");
    ASSERT_TRUE(by_name.count("fix")) << entries.dump();
    EXPECT_EQ(by_name["fix"]["source"], "project");
  }
  EXPECT_TRUE(testkit::eventually([&] { return processes_in(work_).empty(); }, 5s)) << processes_in(work_).size();
  // A cached answer needs no new process.
  ok("list_commands", {{"workspaceId", workspace_}, {"cli", "pi"}}, 60s);
  EXPECT_TRUE(processes_in(work_).empty());
}

}  // namespace
}  // namespace tw::testing
