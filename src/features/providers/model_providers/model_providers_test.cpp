#include "agent_config/palette/palette.h"
#include "features/providers/model_providers/model_providers.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "dispatch/state.h"
#include "drivers/codex/catalog_refresh.h"
#include "store/settings.h"
#include "support/testkit.h"

namespace tw::model_providers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class ProviderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = testkit::open_state(dir_ / "data");
    runner_.app().manage(st_);
    register_commands(runner_.dispatcher());
  }

  Json row(const std::string& id) {
    for (const auto& p : runner_.ok("list_model_providers", Json::object())) {
      if (p["id"] == id) return p;
    }
    return nullptr;
  }
  Json edit_of(const Json& p) {
    Json e;
    for (const char* k : {"id", "name", "anthropicBaseUrl", "openaiBaseUrl", "responsesBaseUrl", "apiKey", "models",
                          "modelMap", "modelContextWindows", "proxyMode", "proxyUrl", "proxyNoProxy"}) {
      e[k] = p[k];
    }
    return e;
  }

  testkit::TempDir dir_;
  std::shared_ptr<state::AppState> st_;
  testkit::NullSink sink_;
  testkit::CommandRunner runner_{sink_};
};

TEST_F(ProviderCommandsTest, RefusalsLeaveEveryRowAsItWas) {
  Json custom = runner_.ok("create_model_provider", {{"name", "Mine"}});
  Json e = edit_of(custom);
  e["anthropicBaseUrl"] = "https://relay.example/anthropic";
  custom = runner_.ok("update_model_provider", e);
  const std::string id = custom["id"];

  auto edit = [&](std::function<void(Json&)> change) {
    Json x = edit_of(custom);
    change(x);
    return x;
  };
  struct Case {
    const char* name;
    std::string cmd;
    Json args;
    std::string error;
  };
  const std::string arg = "invalid args `";
  const Case cases[] = {
      {"create with a name of spaces", "create_model_provider", {{"name", " \u3000\t"}},
       "invalid input: 供应商名称不能为空"},
      {"update with a name of spaces", "update_model_provider", edit([](Json& x) { x["name"] = "   "; }),
       "invalid input: 供应商名称不能为空"},
      {"all urls blank", "update_model_provider",
       edit([](Json& x) { x["anthropicBaseUrl"] = " "; x["openaiBaseUrl"] = ""; x["responsesBaseUrl"] = "\u3000"; }),
       "invalid input: Anthropic / Chat Completions / Responses API 接口地址至少配置一个"},
      {"proxy without a scheme", "update_model_provider", edit([](Json& x) { x["proxyUrl"] = "proxy.local:8080"; }),
       "invalid input: 代理地址无效:缺少 scheme(应形如 http://host:port)"},
      {"proxy with spaces inside", "update_model_provider",
       edit([](Json& x) { x["proxyUrl"] = "http:// proxy.local:8080"; }), "invalid input: 代理地址无效:缺少主机名"},
      {"delete a built-in row", "delete_model_provider", {{"id", "deepseek"}}, "invalid input: 内置/原生供应商不可删除"},
      {"delete a login row", "delete_model_provider", {{"id", "codex-oauth"}}, "invalid input: 内置/原生供应商不可删除"},
      {"enable a login row", "set_model_provider_enabled", {{"id", "kimi-oauth"}, {"enabled", true}},
       "invalid input: OAuth 原生项不可停用"},
      {"login texts of a custom row", "update_oauth_login_command",
       {{"id", id}, {"loginArgs", "a"}, {"logoutArgs", "b"}, {"statusArgs", "c"}, {"usageArgs", ""}},
       "invalid input: 仅 OAuth 原生供应商可配置登录命令"},
      {"empty logout text", "update_oauth_login_command",
       {{"id", "qoder-oauth"}, {"loginArgs", "login"}, {"logoutArgs", ""}, {"statusArgs", "status"}, {"usageArgs", ""}},
       "invalid input: 登录/登出/状态命令均不能为空"},
      {"missing row", "delete_model_provider", {{"id", "nope"}}, "not found: model provider nope"},
      {"enable a missing row", "set_model_provider_enabled", {{"id", "nope"}, {"enabled", false}},
       "not found: model provider nope"},
      {"key style of a missing row", "set_model_provider_auth_style", {{"id", "nope"}, {"authStyle", "api_key"}},
       "not found: model provider nope"},
      {"unknown proxy mode", "update_model_provider", edit([](Json& x) { x["proxyMode"] = "SYSTEM"; }),
       arg + "proxyMode` for command `update_model_provider`: unknown variant `SYSTEM`, expected one of "
             "`system`, `custom`, `direct`"},
      {"unknown key style", "set_model_provider_auth_style", {{"id", id}, {"authStyle", "bearer"}},
       arg + "authStyle` for command `set_model_provider_auth_style`: unknown variant `bearer`, expected "
             "`auth_token` or `api_key`"},
      {"negative context window", "update_model_provider",
       edit([](Json& x) { x["modelContextWindows"] = {{"m", -1}}; }),
       arg + "modelContextWindows` for command `update_model_provider`: invalid value: integer `-1`, expected u64"},
      {"context window above 64 bits", "update_model_provider",
       edit([](Json& x) { x["modelContextWindows"] = Json::parse(R"({"m":18446744073709551616})"); }),
       arg + "modelContextWindows` for command `update_model_provider`: invalid type: floating point "
             "`1.8446744073709552e19`, expected u64"},
      {"model map member not a text", "update_model_provider",
       edit([](Json& x) { x["modelMap"] = {{"opus", 3}}; }),
       arg + "modelMap` for command `update_model_provider`: invalid type: integer `3`, expected a string"},
      {"missing key", "update_model_provider", edit([](Json& x) { x.erase("proxyNoProxy"); }),
       arg + "proxyNoProxy` for command `update_model_provider`: command update_model_provider missing required "
             "key proxyNoProxy"},
  };
  const Json before = runner_.ok("list_model_providers", Json::object());
  const uint64_t generation = palette::palette_generation();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runner_.err(c.cmd, c.args), c.error);
    EXPECT_TRUE(runner_.ok("list_model_providers", Json::object()) == before) << "a row changed";
  }
  EXPECT_EQ(palette::palette_generation(), generation) << "a refused edit made command lists stale";
}

TEST_F(ProviderCommandsTest, EditsRoundTripAndIdsStayUnique) {
  // Many creations inside a few milliseconds: every id is new and starts with the time.
  std::set<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.insert(runner_.ok("create_model_provider", {{"name", " n "}})["id"]);
  EXPECT_EQ(ids.size(), 40u);
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("custom-")) << id;
  const std::string id = *ids.begin();

  Json e = edit_of(row(id));
  e["name"] = " Renamed ";
  e["openaiBaseUrl"] = "https://o.example/v1";
  e["apiKey"] = " sk-1 ";
  e["models"] = {"a", "b"};
  e["modelMap"] = {{"sonnet", "a"}};
  e["modelContextWindows"] = {{"a", 18446744073709551615ull}};
  e["proxyMode"] = "custom";
  e["proxyUrl"] = " http://p.local:3128 ";
  e["proxyNoProxy"] = " x , ,y,,x ";
  Json p = runner_.ok("update_model_provider", e);
  EXPECT_EQ(p["name"], "Renamed");
  EXPECT_EQ(p["apiKey"], " sk-1 ");
  EXPECT_EQ(p["modelMap"], Json({{"sonnet", "a"}}));
  EXPECT_EQ(p["modelContextWindows"]["a"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(p["proxyUrl"], "http://p.local:3128");
  EXPECT_EQ(p["proxyNoProxy"], "x,y,x");
  EXPECT_EQ(row(id), p);

  // Each successful edit, enable and delete makes the cached command lists stale.
  uint64_t generation = palette::palette_generation();
  EXPECT_EQ(runner_.ok("set_model_provider_enabled", {{"id", id}, {"enabled", true}}), Json());
  EXPECT_GT(palette::palette_generation(), generation);
  generation = palette::palette_generation();
  EXPECT_EQ(row(id)["enabled"], true);
  EXPECT_EQ(runner_.ok("set_model_provider_auth_style", {{"id", id}, {"authStyle", "api_key"}})["authStyle"],
            "api_key");
  Json claude = runner_.ok("update_oauth_login_command", {{"id", "claude-oauth"},
                                                          {"loginArgs", " auth login "},
                                                          {"logoutArgs", "auth logout"},
                                                          {"statusArgs", "auth status"},
                                                          {"usageArgs", "  "}});
  EXPECT_EQ(claude["oauthLoginArgs"], "auth login");
  EXPECT_EQ(claude["oauthUsageArgs"], "");
  Json codex = runner_.ok("set_codex_usage_experimental", {{"enabled", true}});
  EXPECT_EQ(codex["id"], "codex-oauth");
  EXPECT_EQ(codex["codexUsageExperimentalEnabled"], true);
  EXPECT_EQ(runner_.ok("delete_model_provider", {{"id", id}}), Json());
  EXPECT_GT(palette::palette_generation(), generation);
  EXPECT_EQ(row(id), Json());
}

// ---- Catalog refresh

constexpr const char* kCatalog = R"({"models":[
  {"slug":"gpt-6","context_window":400000,"visibility":"list","shell_type":"shell_command"},
  {"slug":"gpt-5.5","visibility":"list","shell_type":"shell_command"},
  {"slug":"hidden","visibility":"hide","shell_type":"shell_command"},
  {"slug":"gpt-5.4","context_window":272000,"visibility":"list","shell_type":"shell_command"}]})";

class CatalogRefreshTest : public ProviderCommandsTest {
 protected:
  void SetUp() override {
    ProviderCommandsTest::SetUp();
    codex::register_catalog_commands(runner_.dispatcher());
  }
  // A fake `codex` that checks its arguments and runs `body` (a shell fragment).
  void fake_codex(const std::string& body) {
    fs::path exe = dir_ / "bin" / "codex";
    testkit::write_file(exe, "#!/bin/sh\n[ \"$1 $2\" = \"debug models\" ] || { echo \"bad args: $*\" >&2; exit 9; }\n" +
                                 body + "\n");
    fs::permissions(exe, fs::perms::owner_all);
    auto c = st_->db->lock();
    store::set_cli_path(*c, store::CliKind::kCodex, exe.string());
  }
  void write_catalog(const fs::path& p, const std::string& text) { testkit::write_file(p, text); }

  fs::path home_ = dir_ / "codex-home";
  testkit::ScopedEnv codex_home_{"CODEX_HOME", home_.string()};
};

TEST_F(CatalogRefreshTest, OutcomesOfTheCodexRun) {
  write_catalog(dir_ / "catalog.json", kCatalog);
  const std::string cat = "cat '" + (dir_ / "catalog.json").string() + "'";
  struct Case {
    const char* name;
    std::string script;
    std::string cache;  // models_cache.json; none when empty
    std::string error;  // empty: succeeds
    std::vector<std::string> models, added, removed;
  };
  const Case cases[] = {
      {"catalog replaces the placeholders", cat, "", "", {"gpt-6", "gpt-5.5", "gpt-5.4"}, {"gpt-6"},
       {"gpt-5.4-mini", "gpt-5.4-nano"}},
      {"the same catalog again changes nothing", cat, "", "", {"gpt-6", "gpt-5.5", "gpt-5.4"}, {}, {}},
      {"a non-empty cache list wins", cat,
       R"({"models":[{"slug":"cached-1","visibility":"list","shell_type":"shell_command"},)"
       R"({"slug":"gpt-5.5","visibility":"list","shell_type":"shell_command"}]})",
       "", {"cached-1", "gpt-5.5"}, {"cached-1"}, {"gpt-6", "gpt-5.4"}},
      {"an empty cache list does not", cat, R"({"models":[]})", "", {"gpt-6", "gpt-5.5", "gpt-5.4"},
       {"gpt-6", "gpt-5.4"}, {"cached-1"}},
      {"a broken cache file does not", cat, "{not json", "", {"gpt-6", "gpt-5.5", "gpt-5.4"}, {}, {}},
      // A catalog that keeps no model says nothing about what the login can use: the
      // stored list stays.
      {"nothing listed keeps the stored list",
       R"(echo '{"models":[{"slug":"x","visibility":"hide","shell_type":"shell_command"},)"
       R"({"slug":"y","visibility":"list","shell_type":"local"}]}')",
       "", "internal: codex debug models 没有列出可用的模型", {}, {}, {}},
      // What codex 0.177 prints: every model with shell_type "unified_exec".
      {"unified_exec models are kept",
       R"(echo '{"models":[{"slug":"gpt-7","context_window":1000,"visibility":"list","shell_type":"unified_exec"},)"
       R"({"slug":"gpt-6","visibility":"list","shell_type":"unified_exec"}]}')",
       "", "", {"gpt-7", "gpt-6"}, {"gpt-7"}, {"gpt-5.5", "gpt-5.4"}},
      {"non-zero exit", "echo 'not logged in' >&2; printf '\\377' >&2; exit 1", "",
       "internal: codex debug models 退出非零: not logged in\n\uFFFD", {}, {}, {}},
      {"output not json", "echo 'Usage: codex'", "",
       "internal: 解析模型目录 JSON 失败: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: 'U'",
       {}, {}, {}},
      {"no models array", R"(echo '{"data":[]}')", "", "internal: 模型目录 JSON 缺少 models 数组", {}, {}, {}},
      {"entry without a slug", R"(echo '{"models":[{"id":1}]}')", "", "internal: 模型目录条目缺少 slug", {}, {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_codex(c.script);
    fs::remove(home_ / "models_cache.json");
    if (!c.cache.empty()) write_catalog(home_ / "models_cache.json", c.cache);
    const Json before = row("codex-oauth");
    testkit::Answer a = runner_.call("refresh_codex_model_catalog", Json::object());
    if (!c.error.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, c.error);
      EXPECT_EQ(row("codex-oauth"), before);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.value.dump();
    // The diff and its provider keep their records' field order on the wire.
    EXPECT_TRUE(a.wire.starts_with(R"({"provider":{"id":"codex-oauth","kind":)")) << a.wire.substr(0, 80);
    EXPECT_NE(a.wire.find(R"(,"added":)"), std::string::npos);
    EXPECT_EQ(runner_.call("list_model_providers", Json::object()).wire.substr(0, 7), R"([{"id":)");
    EXPECT_EQ(a.value["provider"]["models"], Json(c.models));
    EXPECT_EQ(a.value["added"], Json(c.added));
    EXPECT_EQ(a.value["removed"], Json(c.removed));
    EXPECT_EQ(a.value["provider"], row("codex-oauth"));
  }
  // Windows: the entry's own, 0 where it gives none; the text is the command's output
  // even when the cache list was used.
  fake_codex(cat);
  write_catalog(home_ / "models_cache.json",
                R"({"models":[{"slug":"c","visibility":"list","shell_type":"shell_command"}]})");
  Json p = runner_.ok("refresh_codex_model_catalog", Json::object())["provider"];
  EXPECT_EQ(p["modelContextWindows"], Json({{"c", 0}}));
  EXPECT_EQ(p["codexModelCatalogJson"], std::string(kCatalog));
  fs::remove(home_ / "models_cache.json");
  p = runner_.ok("refresh_codex_model_catalog", Json::object())["provider"];
  EXPECT_EQ(p["modelContextWindows"], Json({{"gpt-6", 400000}, {"gpt-5.5", 0}, {"gpt-5.4", 272000}}));
}

TEST_F(CatalogRefreshTest, MissingExecutableAndRow) {
  {
    auto c = st_->db->lock();
    store::set_cli_path(*c, store::CliKind::kCodex, (dir_ / "no-such-codex").string());
  }
  std::string err = runner_.err("refresh_codex_model_catalog", Json::object());
  EXPECT_NE(err.find("no-such-codex"), std::string::npos) << err;

  // An executable whose interpreter is missing fails at the start with the system's reason.
  testkit::write_file(dir_ / "bin" / "codex", "#!/nonexistent/interpreter\n");
  fs::permissions(dir_ / "bin" / "codex", fs::perms::owner_all);
  {
    auto c = st_->db->lock();
    store::set_cli_path(*c, store::CliKind::kCodex, (dir_ / "bin" / "codex").string());
  }
  EXPECT_EQ(runner_.err("refresh_codex_model_catalog", Json::object()),
            "io error: 执行 codex debug models 失败: No such file or directory");

  fake_codex(std::string("echo '") + R"({"models":[]})" + "'");
  {
    // A database edited by hand may lack the row; the refresh names it.
    auto c = st_->db->lock();
    ASSERT_EQ(sqlite3_exec(c->db(), "DELETE FROM model_providers WHERE id = 'codex-oauth'", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(runner_.err("refresh_codex_model_catalog", Json::object()), "not found: model provider codex-oauth");
}

TEST_F(CatalogRefreshTest, HungCodexIsKilledAtTheLimit) {
  // The fake leaves a grandchild in its group, as a CLI's helper process would.
  fake_codex("sleep 300 & echo $! > '" + (dir_ / "child.pid").string() + "'; echo $$ > '" +
             (dir_ / "codex.pid").string() + "'; wait");
  codex::CatalogRefreshOptions options;
  options.timeout = 1500ms;
  const Json before = row("codex-oauth");
  auto started = std::chrono::steady_clock::now();
  try {
    codex::refresh_codex_model_catalog(*st_->db, options);
    ADD_FAILURE() << "refresh succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "internal: 获取 Codex 模型目录超时");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  for (const char* f : {"codex.pid", "child.pid"}) {
    pid_t pid = std::stoi(testkit::read_file(dir_ / f));
    EXPECT_TRUE(testkit::gone_within(pid)) << f;
  }
  EXPECT_EQ(row("codex-oauth"), before);
}

}  // namespace
}  // namespace tw::model_providers
