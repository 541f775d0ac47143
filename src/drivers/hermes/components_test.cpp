// Streamed installs, component and language-server installs and gateway actions, with the
// fake hermes CLI and small shell children.
#include "drivers/hermes/components.h"

#include <gtest/gtest.h>

#include <mutex>

#include "drivers/hermes/test_support.h"
#include "support/testkit.h"

namespace tw::hermes {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class HermesInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_.path());
    fs::copy_file(std::string(TW_SOURCE_DIR) + "/tests/fakes/hermes/hermes", bin_.path() / "hermes");
    ctx_.emit = [this](const std::string& id, Json payload) {
      std::lock_guard l(mu_);
      events_.push_back({{"id", id}, {"payload", payload}});
    };
    ctx_.timeout = std::chrono::seconds(20);
  }
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }
  platform::SpawnOptions sh(std::string script) {
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
  }
  Json events() {
    std::lock_guard l(mu_);
    return events_;
  }

  testing::HermesHome home_;
  testkit::TempDir bin_{"tw-hermes-bin"};
  testkit::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  InstallContext ctx_;
  std::mutex mu_;
  Json events_ = Json::array();
};

TEST_F(HermesInstall, StreamedRuns) {
  struct Case {
    std::string name, script;
    std::vector<std::string> lines;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"three lines then success", "printf 'a\\nb\\r\\n\\n'", {"a", "b", ""}, std::nullopt},
      {"exit 2, empty stderr", "echo x; exit 2", {"x"}, "退出码 Some(2)"},
      {"stderr text kept as is", "echo oops >&2; exit 1", {}, "oops\n"},
      {"blank stderr counts as empty", "echo '  ' >&2; exit 3", {}, "退出码 Some(3)"},
      {"invalid UTF-8 and no last line end", "printf 'ok\\n\\377bad\\nend'", {"ok", "\xEF\xBF\xBD" "bad", "end"}, std::nullopt},
      {"much stderr does not stall the child", "head -c 300000 /dev/zero | tr '\\0' x >&2; echo done", {"done"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = Json::array();
    EXPECT_EQ(run_streamed_install("x", sh(c.script), ctx_), c.error);
    Json expected = Json::array();
    for (const auto& l : c.lines) expected.push_back({{"id", "x"}, {"payload", {{"phase", "running"}, {"line", l}}}});
    EXPECT_EQ(events(), expected);
  }
  platform::SpawnOptions missing;
  missing.program = "/nonexistent/prog";
  EXPECT_EQ(run_streamed_install("x", missing, ctx_).value_or("").rfind("启动失败: ", 0), 0u);
}

TEST_F(HermesInstall, AHungInstallIsKilledWithItsGroup) {
  ctx_.timeout = std::chrono::milliseconds(1500);
  auto start = std::chrono::steady_clock::now();
  auto err = run_streamed_install("x", sh("sleep 600 & echo $!; sleep 600"), ctx_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("已终止"), std::string::npos) << *err;
  // The background child of the install went with it.
  pid_t background = std::stoi(events()[0]["payload"]["line"].get<std::string>());
  EXPECT_TRUE(testkit::gone_within(background));
}

TEST_F(HermesInstall, Components) {
  struct Case {
    std::string component;
    std::string error;  // empty: success
    Json events;        // phases in order
  };
  const Case cases[] = {
      {"ripgrep", "Linux 请用系统包管理器安装 ripgrep(例如 apt install ripgrep)", Json::array()},
      {"ffmpeg", "Linux 请用系统包管理器安装 ffmpeg(例如 apt install ffmpeg)", Json::array()},
      {"computer-use", "未知组件: computer-use", Json::parse(R"([["computer-use","failed"]])")},
      {"computer_use", "", Json::parse(R"([["computer_use","running"],["computer_use","running"],["computer_use","running"],["computer_use","done"]])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    events_ = Json::array();
    std::string err = error_of([&] { install_hermes_component(c.component, ctx_); });
    EXPECT_EQ(err, c.error.empty() ? "<no error>" : c.error);
    Json phases = Json::array();
    for (const auto& e : events()) phases.push_back({e["id"], e["payload"]["phase"]});
    EXPECT_EQ(phases, c.events);
  }
  testkit::ScopedEnv mode("FAKE_HERMES_MODE", "install-fail");
  events_ = Json::array();
  EXPECT_EQ(error_of([&] { install_hermes_component("lsp", ctx_); }), "error: network unreachable\n");
  EXPECT_EQ(events().back()["payload"], Json::parse(R"({"phase":"failed","error":"error: network unreachable\n"})"));
}

TEST_F(HermesInstall, LanguageServers) {
  struct Case {
    std::string server, error;
    bool events;
  };
  const Case cases[] = {
      {"nope", "未知 LSP: nope", false},
      {"pyright", "LSP pyright 已安装,无需重复安装", false},
      {"clangd", "LSP clangd 状态为 manual_only,无自动安装配方,请手动安装", false},
      {"gopls", "", true},
      {"gopls", "LSP gopls 已安装,无需重复安装", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    events_ = Json::array();
    EXPECT_EQ(error_of([&] { install_hermes_lsp_server(c.server, ctx_); }), c.error.empty() ? "<no error>" : c.error);
    EXPECT_EQ(events().empty(), !c.events);
    if (c.events) { EXPECT_EQ(events().back(), Json::parse(R"({"id":"lsp","payload":{"phase":"done"}})")); }
  }
}

TEST_F(HermesInstall, GatewayActions) {
  EXPECT_EQ(error_of([] { run_hermes_gateway("Start"); }), "非法网关操作: Start");
  EXPECT_EQ(error_of([] { run_hermes_gateway(" start"); }), "非法网关操作:  start");
  EXPECT_EQ(run_hermes_gateway("start").text, "gateway start: ok\n");
  HermesRun status = run_hermes_gateway("status");
  EXPECT_TRUE(status.ok);
  EXPECT_TRUE(gateway_text_running(status.text));
  EXPECT_TRUE(run_hermes_gateway("install").ok);
  EXPECT_TRUE(run_hermes_gateway("stop").ok);
  EXPECT_FALSE(gateway_text_running(run_hermes_gateway("status").text));
}

}  // namespace
}  // namespace tw::hermes
