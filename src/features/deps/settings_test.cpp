#include <gtest/gtest.h>

#include "features/deps/deps.h"
#include "support/testkit.h"

namespace tw::deps {
namespace {

using Json = nlohmann::json;

struct Commands : ::testing::Test {
  Commands() : runner(sink) {
    st = testkit::open_state(data.path());
    runner.app().manage(st);
    register_commands(runner.dispatcher());
  }
  std::optional<std::string> row(const std::string& key) { return store::get_setting(*st->db->lock(), key); }

  testkit::TempDir data{"tw-deps"};
  testkit::NullSink sink;
  testkit::CommandRunner runner;
  std::shared_ptr<state::AppState> st;
};

TEST_F(Commands, NeverConfiguredAnswersTheDefaults) {
  EXPECT_EQ(runner.ok_wire("dep_proxy_get", {{"id", "claude"}}), R"({"mode":"system","url":null})");
  EXPECT_EQ(runner.ok_wire("dep_install_source_get", {{"id", "claude"}}), R"({"mode":"official","mirrorPrefix":null})");
}

TEST_F(Commands, SavingAProxy) {
  struct Case {
    const char* name;
    Json proxy;
    std::optional<std::string> stored;
    const char* answer;
  };
  const Case cases[] = {
      {"custom trimmed", {{"mode", "custom"}, {"url", "  http://127.0.0.1:7890  "}},
       R"({"mode":"custom","url":"http://127.0.0.1:7890"})", R"({"mode":"custom","url":"http://127.0.0.1:7890"})"},
      {"direct drops the url", {{"mode", "direct"}, {"url", "http://x:1"}}, R"({"mode":"direct","url":null})",
       R"({"mode":"direct","url":null})"},
      {"custom of spaces is the default", {{"mode", "custom"}, {"url", "   "}}, std::nullopt, R"({"mode":"system","url":null})"},
      {"custom without url is the default", {{"mode", "custom"}}, std::nullopt, R"({"mode":"system","url":null})"},
      {"direct, before inherit", {{"mode", "direct"}}, R"({"mode":"direct","url":null})", R"({"mode":"direct","url":null})"},
      {"inherit removes the key", {{"mode", "inherit"}, {"url", nullptr}}, std::nullopt, R"({"mode":"system","url":null})"},
      {"system removes the key", {{"mode", "system"}, {"url", "http://x:1"}}, std::nullopt, R"({"mode":"system","url":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runner.ok("dep_proxy_set", {{"id", "codex"}, {"proxy", c.proxy}}), Json(nullptr));
    EXPECT_EQ(row("dep_proxy_codex"), c.stored);
    EXPECT_EQ(runner.ok_wire("dep_proxy_get", {{"id", "codex"}}), c.answer);
  }
}

TEST_F(Commands, AnInvalidCustomProxyIsRefusedAndTheStoredOneKept) {
  runner.ok("dep_proxy_set", {{"id", "pi"}, {"proxy", {{"mode", "custom"}, {"url", "http://keep:1"}}}});
  const std::pair<const char*, const char*> bad[] = {
      {"socks5://127.0.0.1:1080", "invalid input: 代理地址无效:scheme 必须是 http 或 https(Claude Code 不支持 SOCKS),收到 socks5"},
      {"127.0.0.1:7890", "invalid input: 代理地址无效:缺少 scheme(应形如 http://host:port)"},
  };
  for (const auto& [url, text] : bad) {
    SCOPED_TRACE(url);
    EXPECT_EQ(runner.err("dep_proxy_set", {{"id", "pi"}, {"proxy", {{"mode", "custom"}, {"url", url}}}}), text);
    EXPECT_EQ(row("dep_proxy_pi"), R"({"mode":"custom","url":"http://keep:1"})");
  }
}

TEST_F(Commands, MalformedRecordsAreRefusedBeforeTheStore) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"url", "http://x:1"}}, "invalid args `proxy` for command `dep_proxy_set`: missing field `mode`"},
      {Json{{"mode", "auto"}},
       "invalid args `proxy` for command `dep_proxy_set`: unknown variant `auto`, expected one of `system`, `custom`, "
       "`direct`, `inherit`"},
      {Json{{"mode", "custom"}, {"url", 5}},
       "invalid args `proxy` for command `dep_proxy_set`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& [proxy, text] : cases) {
    SCOPED_TRACE(proxy.dump());
    EXPECT_EQ(runner.err("dep_proxy_set", {{"id", "git"}, {"proxy", proxy}}), text);
  }
  EXPECT_EQ(runner.err("dep_proxy_set", {{"proxy", {{"mode", "system"}}}}),
            "invalid args `id` for command `dep_proxy_set`: command dep_proxy_set missing required key id");
  EXPECT_FALSE(row("dep_proxy_git"));
}

TEST_F(Commands, SavingAnInstallSource) {
  struct Case {
    const char* name;
    Json source;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"mirror gets its slash", {{"mode", "githubMirror"}, {"mirrorPrefix", " https://m.example/gh "}},
       R"({"mode":"githubMirror","mirrorPrefix":"https://m.example/gh/"})"},
      {"mirror keeps its slash", {{"mode", "githubMirror"}, {"mirrorPrefix", "https://m.example/"}},
       R"({"mode":"githubMirror","mirrorPrefix":"https://m.example/"})"},
      {"blank prefix is null", {{"mode", "githubMirror"}, {"mirrorPrefix", "  "}},
       R"({"mode":"githubMirror","mirrorPrefix":null})"},
      {"direct drops the prefix", {{"mode", "githubDirect"}, {"mirrorPrefix", "https://m/"}},
       R"({"mode":"githubDirect","mirrorPrefix":null})"},
      {"official removes the key", {{"mode", "official"}, {"mirrorPrefix", "https://m/"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner.ok("dep_install_source_set", {{"id", "claude"}, {"source", c.source}});
    EXPECT_EQ(row("dep_install_source_claude"), c.stored);
  }
}

TEST_F(Commands, UnreadableStoredTextReadsAsTheDefaultUntilSavedAgain) {
  const char* stored[] = {"not json", R"({"mode":"custom","mode":"direct"})", R"({"url":"http://x:1"})", R"([1])"};
  for (const char* text : stored) {
    SCOPED_TRACE(text);
    store::set_setting(*st->db->lock(), "dep_proxy_kimi", text);
    store::set_setting(*st->db->lock(), "dep_install_source_kimi", text);
    EXPECT_EQ(runner.ok_wire("dep_proxy_get", {{"id", "kimi"}}), R"({"mode":"system","url":null})");
    EXPECT_EQ(runner.ok_wire("dep_install_source_get", {{"id", "kimi"}}), R"({"mode":"official","mirrorPrefix":null})");
  }
  store::set_setting(*st->db->lock(), "dep_proxy_kimi", R"({"mode":"inherit"})");
  EXPECT_EQ(runner.ok_wire("dep_proxy_get", {{"id", "kimi"}}), R"({"mode":"system","url":null})");
  runner.ok("dep_proxy_set", {{"id", "kimi"}, {"proxy", {{"mode", "direct"}}}});
  EXPECT_EQ(row("dep_proxy_kimi"), R"({"mode":"direct","url":null})");
}

// g++ 12 takes the std::optional members of this table for uninitialized where the table
// is destroyed (GCC bug 80635, a false positive of -Wmaybe-uninitialized at -O2).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(ResolveDependencyProxy, Table) {
  const std::optional<ProxyEnv> windows_like = ProxyEnv{"http://127.0.0.1:7890", "10.*,192.168.*"};
  using M = DependencyProxyMode;
  struct Case {
    const char* name;
    DependencyProxy proxy;
    std::optional<ProxyEnv> detected;
    std::optional<ProxyEnv> want;
  };
  const Case cases[] = {
      {"system copies the detected proxy", {M::kSystem, std::nullopt}, windows_like, windows_like},
      {"system with nothing detected", {M::kSystem, std::nullopt}, ProxyEnv{}, ProxyEnv{}},
      {"custom keeps the bypass hosts", {M::kCustom, "http://c:1"}, windows_like, ProxyEnv{"http://c:1", "10.*,192.168.*"}},
      {"custom without url is system", {M::kCustom, ""}, windows_like, windows_like},
      {"direct is nothing even with a system proxy", {M::kDirect, std::nullopt}, windows_like, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_dependency_proxy(c.proxy, c.detected), c.want);
  }
}
#pragma GCC diagnostic pop

TEST(NormalizeMirrorPrefix, Table) {
  EXPECT_EQ(normalize_mirror_prefix(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_mirror_prefix(" \t "), std::nullopt);
  EXPECT_EQ(normalize_mirror_prefix(" https://m.example/x "), "https://m.example/x/");
  EXPECT_EQ(normalize_mirror_prefix("https://m.example/"), "https://m.example/");
}

TEST(DefaultMirrorPrefix, DeploymentFileOverBuiltIn) {
  testkit::TempDir config("tw-deps-config");
  testkit::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  EXPECT_EQ(default_mirror_prefix(), kBuiltinMirrorPrefix);
  const fs::path file = config / "com.tarnwheel.desktop" / "deployment.json";
  testkit::write_file(file, R"({"downloadMirrorPrefix":" https://mirror.corp/gh "})");
  EXPECT_EQ(default_mirror_prefix(), "https://mirror.corp/gh/");
  for (const char* text : {"{", R"({"downloadMirrorPrefix":7})", R"({"downloadMirrorPrefix":"  "})", "[]"}) {
    SCOPED_TRACE(text);
    testkit::write_file(file, text);
    EXPECT_EQ(default_mirror_prefix(), kBuiltinMirrorPrefix);
  }
}

}  // namespace
}  // namespace tw::deps
