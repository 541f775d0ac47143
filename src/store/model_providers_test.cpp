#include <map>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/providers.h"
#include "store/test_support.h"

namespace tw::store {
namespace {

using testing::rows;
using testing::StoreTest;

std::vector<std::string> ids(const std::vector<ModelProvider>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(StoreTest, NewDatabaseHoldsTheTwelveSeededProviders) {
  auto h = open();
  auto c = h.lock();
  auto list = load_model_providers(*c);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"claude-oauth", "codex-oauth", "kimi-oauth", "qoder-oauth",
                                                 "deepseek", "zai", "bigmodel", "openrouter", "moonshot",
                                                 "minimax", "mimo", "qwen"}));
  for (const auto& p : list) {
    SCOPED_TRACE(p.id);
    const bool oauth = p.id.ends_with("-oauth");
    EXPECT_EQ(p.kind, oauth ? ModelProviderKind::kOauth : ModelProviderKind::kBuiltin);
    EXPECT_EQ(p.enabled, oauth);
    EXPECT_EQ(p.api_key, "");
    EXPECT_EQ(p.oauth_login_args.empty(), !oauth);
    EXPECT_EQ(p.anthropic_base_url.empty(), oauth);
    // Every known model carries its window; the others carry none.
    for (const auto& m : p.models) {
      const bool unknown = m == "glm-5-turbo" || m == "glm-4.7" || m == "glm-4.7-flash";
      EXPECT_EQ(p.model_context_windows.contains(m), !unknown) << m;
    }
  }
  auto window = [&](const std::string& id, const std::string& model) {
    return load_model_provider(*c, id).model_context_windows.at(model);
  };
  EXPECT_EQ(window("deepseek", "deepseek-v4-pro"), 1048576u);
  EXPECT_EQ(window("claude-oauth", "haiku"), 204800u);
  EXPECT_EQ(window("qoder-oauth", "auto"), 204800u);
  EXPECT_EQ(window("codex-oauth", "gpt-5.4-nano"), 409600u);
  EXPECT_EQ(window("zai", "glm-4.5-air"), 131072u);

  // Only deepseek has a Responses endpoint; zai and mimo have no Chat Completions one.
  for (const auto& p : list) {
    SCOPED_TRACE(p.id);
    EXPECT_EQ(p.responses_base_url.empty(), p.id != "deepseek");
    if (p.kind == ModelProviderKind::kBuiltin) { EXPECT_EQ(p.openai_base_url.empty(), p.id == "zai" || p.id == "mimo"); }
  }

  EXPECT_EQ(model_provider_to_json(list[0]),
            R"({"id":"claude-oauth","kind":"oauth","name":"Claude OAuth","anthropicBaseUrl":"",)"
            R"("openaiBaseUrl":"","responsesBaseUrl":"","apiKey":"","authStyle":"auth_token",)"
            R"("models":["opus","sonnet","haiku"],"modelMap":{},)"
            R"("modelContextWindows":{"haiku":204800,"opus":1048576,"sonnet":1048576},"enabled":true,)"
            R"("sortOrder":-4,"proxyMode":"system","proxyUrl":"","proxyNoProxy":"",)"
            R"("oauthLoginArgs":"auth login","oauthLogoutArgs":"auth logout",)"
            R"("oauthStatusArgs":"auth status --json","oauthUsageArgs":"-p /usage --output-format json",)"
            R"("codexModelCatalogJson":"","codexUsageExperimentalEnabled":false})");
  auto login_texts = [&](const std::string& id) {
    auto p = load_model_provider(*c, id);
    return p.oauth_login_args + "|" + p.oauth_logout_args + "|" + p.oauth_status_args + "|" + p.oauth_usage_args;
  };
  EXPECT_EQ(login_texts("codex-oauth"), "login|logout|login status|");
  EXPECT_EQ(login_texts("kimi-oauth"), "login|||");
  EXPECT_EQ(login_texts("qoder-oauth"), "login||status --output json|");
}

TEST_F(StoreTest, SecondStartLeavesProviderRowsAsTheyWere) {
  auto dump = [&] {
    auto h = open();
    return rows(*h.lock(), "SELECT * FROM model_providers ORDER BY id");
  };
  auto first = dump();
  now_ += std::chrono::hours(24);
  EXPECT_EQ(dump(), first);
}

// model_providers as a version before the Responses, proxy and login columns left it,
// with rows the user edited and rows still holding old defaults.
constexpr const char* kOldProviders = R"SQL(
CREATE TABLE model_providers (id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL,
  anthropic_base_url TEXT NOT NULL DEFAULT '', api_key TEXT NOT NULL DEFAULT '', models TEXT NOT NULL DEFAULT '[]',
  model_map TEXT NOT NULL DEFAULT '{}', enabled INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, model_context_windows TEXT NOT NULL DEFAULT '{}',
  openai_base_url TEXT NOT NULL DEFAULT '', codex_relay_enabled INTEGER NOT NULL DEFAULT 1);
INSERT INTO model_providers (id, kind, name, anthropic_base_url, api_key, models, enabled, sort_order, created_at,
  model_context_windows) VALUES
 ('deepseek', 'builtin', 'My DeepSeek', 'https://ds.example/anthropic', 'sk-plain', '["deepseek-v4-pro"]', 1, 0,
  '2023-01-01T00:00:00+00:00', '{"deepseek-v4-pro":1000000}'),
 ('minimax', 'builtin', 'minimax', 'https://mm.example/anthropic', '',
  '["MiniMax-M2.7","MiniMax-M2.7-highspeed","MiniMax-M2.5","MiniMax-M2.5-highspeed"]', 0, 5,
  '2023-01-01T00:00:00+00:00', '{}'),
 ('qwen', 'builtin', 'Qwen', 'https://qw.example/apps/anthropic', '',
  '["Qwen3.5-Plus","Qwen3.6-Plus","Qwen3.5-Flash","Qwen3-Max"]', 0, 7, '2023-01-01T00:00:00+00:00', '{}'),
 ('kimi-oauth', 'oauth', 'Kimi OAuth', '', '',
  '["kimi-code/kimi-for-coding","kimi-code/kimi-for-coding-highspeed","kimi-code/k3","kimi-code/k3[1m]"]', 1, -2,
  '2023-01-01T00:00:00+00:00', '{"kimi-code/k3":262144,"kimi-code/k3[1m]":1000448}'),
 ('claude-oauth', 'oauth', 'Claude OAuth', '', '', '["opus","sonnet","haiku"]', 1, -4,
  '2023-01-01T00:00:00+00:00', '{"haiku":1048576,"opus":200000}'),
 ('custom-1', 'custom', 'Mine', 'https://mine.example', '', '["glm 4.6","private-model"]', 1, 8,
  '2023-01-02T00:00:00+00:00', 'not json'),
 ('custom-2', 'custom', 'Other', 'https://other.example', '', '["private-model"]', 0, 9,
  '2023-01-03T00:00:00+00:00', '{"private-model":128000,"x":7}');
)SQL";

TEST_F(StoreTest, OlderProviderRowsAreBroughtUpToDate) {
  raw(kOldProviders);
  auto h = open();
  auto c = h.lock();

  // Renamed, keyed and enabled by the user: kept, with the key now sealed at rest.
  auto ds = load_model_provider(*c, "deepseek");
  EXPECT_EQ(ds.name, "My DeepSeek");
  EXPECT_EQ(ds.api_key, "sk-plain");
  EXPECT_TRUE(ds.enabled);
  EXPECT_EQ(ds.anthropic_base_url, "https://ds.example/anthropic");
  EXPECT_EQ(rows(*c, "SELECT api_key FROM model_providers WHERE id = 'deepseek'"),
            std::vector<std::string>{"sealed:nialp-ks"});
  // The Responses column was just added: filled once. Chat Completions filled while empty.
  EXPECT_EQ(ds.responses_base_url, "https://api.deepseek.com");
  EXPECT_EQ(ds.openai_base_url, "https://api.deepseek.com/v1");
  EXPECT_EQ(ds.model_context_windows, (std::map<std::string, uint64_t>{{"deepseek-v4-pro", 1048576}}));

  struct Case {
    std::string id;
    std::vector<std::string> models;
    std::map<std::string, uint64_t> windows;
  };
  const Case cases[] = {
      {"minimax",
       {"MiniMax-M3", "MiniMax-M2.7", "MiniMax-M2.7-highspeed", "MiniMax-M2.5", "MiniMax-M2.5-highspeed"},
       {{"MiniMax-M3", 1048576}, {"MiniMax-M2.7", 204800}, {"MiniMax-M2.7-highspeed", 204800},
        {"MiniMax-M2.5", 204800}, {"MiniMax-M2.5-highspeed", 204800}}},
      // The old default in another order is the user's list.
      {"qwen",
       {"Qwen3.5-Plus", "Qwen3.6-Plus", "Qwen3.5-Flash", "Qwen3-Max"},
       {{"Qwen3.5-Plus", 1048576}, {"Qwen3.6-Plus", 1048576}, {"Qwen3.5-Flash", 1048576}, {"Qwen3-Max", 262144}}},
      {"kimi-oauth",
       {"kimi-code/kimi-for-coding", "kimi-code/kimi-for-coding-highspeed", "kimi-code/k3", "kimi-code/k3-256k"},
       {{"kimi-code/kimi-for-coding", 262144}, {"kimi-code/kimi-for-coding-highspeed", 262144},
        {"kimi-code/k3", 1048576}, {"kimi-code/k3-256k", 262144}}},
      {"claude-oauth", {"opus", "sonnet", "haiku"}, {{"opus", 204800}, {"sonnet", 1048576}, {"haiku", 204800}}},
      // An unreadable map is rebuilt from the known windows; spaces match dashes.
      {"custom-1", {"glm 4.6", "private-model"}, {{"glm 4.6", 204800}}},
      {"custom-2", {"private-model"}, {{"private-model", 131072}, {"x", 7}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    auto p = load_model_provider(*c, k.id);
    EXPECT_EQ(p.models, k.models);
    EXPECT_EQ(p.model_context_windows, k.windows);
  }

  // Missing ids were seeded; the rows already there kept their place.
  EXPECT_EQ(ids(load_model_providers(*c)),
            (std::vector<std::string>{"claude-oauth", "codex-oauth", "kimi-oauth", "qoder-oauth", "deepseek",
                                      "zai", "bigmodel", "openrouter", "moonshot", "minimax", "mimo", "qwen",
                                      "custom-1", "custom-2"}));
  EXPECT_EQ(load_model_provider(*c, "claude-oauth").oauth_login_args, "auth login");
}

TEST_F(StoreTest, PlainKeysStayReadableWhenNoKeyCanSealThem) {
  raw(kOldProviders);
  Sealer broken = testing::fake_sealer();
  broken.seal = [](std::string_view) -> std::string { throw AppError::internal("secret key unavailable"); };
  {
    auto h = StoreHandle::open(db_file_, {broken, [this] { return now_; }});
    auto c = h.lock();
    EXPECT_EQ(load_model_provider(*c, "deepseek").api_key, "sk-plain");
    // Nothing is written in the clear instead: the edit fails.
    ModelProviderEdit e;
    e.id = "custom-1";
    e.name = "Mine";
    e.anthropic_base_url = "https://mine.example";
    e.api_key = "sk-new";
    EXPECT_EQ(error_of([&] { update_model_provider(*c, e); }), "internal: secret key unavailable");
    EXPECT_EQ(rows(*c, "SELECT api_key FROM model_providers WHERE id = 'custom-1'"), std::vector<std::string>{""});
  }
  auto h = open();
  EXPECT_EQ(rows(*h.lock(), "SELECT api_key FROM model_providers WHERE id = 'deepseek'"),
            std::vector<std::string>{"sealed:nialp-ks"});
}

TEST_F(StoreTest, ProviderRepairsRespectWhatTheUserChanged) {
  {
    auto h = open();
    auto c = h.lock();
    set_model_provider_enabled(*c, "deepseek", true);
  }
  // Edits an outside tool (or the user) made after the first start.
  raw("UPDATE model_providers SET oauth_login_args = '' WHERE id = 'claude-oauth';"
      "UPDATE model_providers SET oauth_login_args = 'login --device', oauth_status_args = '' "
      "  WHERE id = 'codex-oauth';"
      "UPDATE model_providers SET responses_base_url = '', openai_base_url = '' WHERE id = 'deepseek';"
      "UPDATE model_providers SET model_context_windows = '{\"MiniMax-M3\":200000}' WHERE id = 'minimax';");
  auto h = open();
  auto c = h.lock();
  auto claude = load_model_provider(*c, "claude-oauth");
  EXPECT_EQ(claude.oauth_login_args + "|" + claude.oauth_logout_args + "|" + claude.oauth_status_args,
            "auth login|auth logout|auth status --json");
  auto codex = load_model_provider(*c, "codex-oauth");
  EXPECT_EQ(codex.oauth_login_args + "|" + codex.oauth_status_args, "login --device|");
  auto ds = load_model_provider(*c, "deepseek");
  EXPECT_TRUE(ds.enabled);
  EXPECT_EQ(ds.responses_base_url, "");  // the column existed: an empty value is a choice
  EXPECT_EQ(ds.openai_base_url, "https://api.deepseek.com/v1");
  EXPECT_EQ(load_model_provider(*c, "minimax").model_context_windows.at("MiniMax-M3"), 204800u);
}

TEST_F(StoreTest, ProviderRowsDecodeLeniently) {
  auto h = open();
  auto c = h.lock();
  struct Case {
    const char* name;
    const char* column;
    const char* stored;
    std::function<void(const ModelProvider&)> check;
  };
  const Case cases[] = {
      {"models not JSON", "models", "[oops", [](auto& p) { EXPECT_TRUE(p.models.empty()); }},
      {"models not strings", "models", "[1]", [](auto& p) { EXPECT_TRUE(p.models.empty()); }},
      {"unknown kind", "kind", "Builtin", [](auto& p) { EXPECT_EQ(p.kind, ModelProviderKind::kCustom); }},
      {"proxy mode in capitals", "proxy_mode", "CUSTOM",
       [](auto& p) { EXPECT_EQ(p.proxy_mode, ProviderProxyMode::kSystem); }},
      {"proxy mode direct", "proxy_mode", "direct",
       [](auto& p) { EXPECT_EQ(p.proxy_mode, ProviderProxyMode::kDirect); }},
      {"auth style in capitals", "auth_style", "API_KEY",
       [](auto& p) { EXPECT_EQ(p.auth_style, AnthropicAuthStyle::kAuthToken); }},
      {"auth style api_key", "auth_style", "api_key",
       [](auto& p) { EXPECT_EQ(p.auth_style, AnthropicAuthStyle::kApiKey); }},
      {"model map with one member", "model_map", R"({"sonnet":"glm-5","extra":1})",
       [](auto& p) { EXPECT_EQ(claude_model_map_to_json(p.model_map), R"({"sonnet":"glm-5"})"); }},
      {"model map with a repeated member", "model_map", R"({"opus":"a","opus":"b"})",
       [](auto& p) { EXPECT_EQ(p.model_map, ClaudeModelMap{}); }},
      {"windows not unsigned", "model_context_windows", R"({"a":-1})",
       [](auto& p) { EXPECT_TRUE(p.model_context_windows.empty()); }},
      {"plain key of an earlier version", "api_key", "sk-plain", [](auto& p) { EXPECT_EQ(p.api_key, "sk-plain"); }},
      {"key sealed under another installation", "api_key", "foreign:abc",
       [](auto& p) { EXPECT_EQ(p.api_key, ""); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    exec(*c, "DELETE FROM model_providers WHERE id = 'x';"
             "INSERT INTO model_providers (id, kind, name, sort_order, created_at) VALUES ('x', 'custom', 'X', 99, 't')");
    // Column names come from the table above, never from outside input.
    Stmt(*c, std::string("UPDATE model_providers SET ") + k.column + " = ?1 WHERE id = 'x'").bind(1, k.stored).run();
    k.check(load_model_provider(*c, "x"));
    auto all = load_model_providers(*c);
    ASSERT_EQ(all.back().id, "x");
    k.check(all.back());
  }
}

TEST_F(StoreTest, ProviderRowThatDoesNotDecodeFailsTheLoaders) {
  auto h = open();
  auto c = h.lock();
  EXPECT_EQ(error_of([&] { load_model_provider(*c, "nope"); }), "not found: model provider nope");
  exec(*c, "UPDATE model_providers SET name = X'00' WHERE id = 'zai'");
  EXPECT_EQ(error_of([&] { load_model_providers(*c); }),
            "io error: Invalid column type Blob at index: 2, name: name");
  EXPECT_EQ(error_of([&] { load_model_provider(*c, "zai"); }), "not found: model provider zai");
  EXPECT_EQ(load_model_provider(*c, "qwen").name, "Qwen");
}

TEST_F(StoreTest, ProviderRowThatDoesNotDecodeDoesNotStopTheStart) {
  open();
  raw("UPDATE model_providers SET name = X'00', model_context_windows = '{}' WHERE id = 'zai';"
      "UPDATE model_providers SET model_context_windows = '{}' WHERE id = 'qwen';");
  auto h = open();
  auto c = h.lock();
  EXPECT_EQ(load_model_provider(*c, "qwen").model_context_windows.at("Qwen3-Max"), 262144u);
  EXPECT_EQ(rows(*c, "SELECT model_context_windows FROM model_providers WHERE id = 'zai'"),
            std::vector<std::string>{"{}"});
}

ModelProviderEdit edit_of(const ModelProvider& p) {
  ModelProviderEdit e;
  e.id = p.id;
  e.name = p.name;
  e.anthropic_base_url = p.anthropic_base_url;
  e.openai_base_url = p.openai_base_url;
  e.responses_base_url = p.responses_base_url;
  e.api_key = p.api_key;
  e.models = p.models;
  e.model_map = p.model_map;
  e.model_context_windows = p.model_context_windows;
  e.proxy_mode = p.proxy_mode;
  e.proxy_url = p.proxy_url;
  e.proxy_no_proxy = p.proxy_no_proxy;
  return e;
}

TEST_F(StoreTest, CreatedProvidersAreCustomDisabledAndLast) {
  auto h = open();
  auto c = h.lock();
  auto a = create_model_provider(*c, "  My relay \u3000");
  auto b = create_model_provider(*c, "Second");  // same clock millisecond
  EXPECT_EQ(a.id, "custom-1714557600000");
  EXPECT_EQ(b.id, "custom-1714557600000-1");
  EXPECT_EQ(create_model_provider(*c, "Third").id, "custom-1714557600000-2");
  EXPECT_EQ(a.name, "My relay");
  EXPECT_EQ(a.kind, ModelProviderKind::kCustom);
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.sort_order, 8);
  EXPECT_EQ(b.sort_order, 9);
  EXPECT_EQ(model_provider_to_json(a),
            R"({"id":"custom-1714557600000","kind":"custom","name":"My relay","anthropicBaseUrl":"",)"
            R"("openaiBaseUrl":"","responsesBaseUrl":"","apiKey":"","authStyle":"auth_token","models":[],)"
            R"("modelMap":{},"modelContextWindows":{},"enabled":false,"sortOrder":8,"proxyMode":"system",)"
            R"("proxyUrl":"","proxyNoProxy":"","oauthLoginArgs":"","oauthLogoutArgs":"","oauthStatusArgs":"",)"
            R"("oauthUsageArgs":"","codexModelCatalogJson":"","codexUsageExperimentalEnabled":false})");
  EXPECT_EQ(load_model_providers(*c).back().id, "custom-1714557600000-2");
  EXPECT_EQ(error_of([&] { create_model_provider(*c, " \t "); }), "invalid input: 供应商名称不能为空");
  EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM model_providers"), std::vector<std::string>{"15"});
}

TEST_F(StoreTest, ProviderUpdateChecksItsInputsAndSealsTheKey) {
  auto h = open();
  auto c = h.lock();
  auto custom = create_model_provider(*c, "Mine");

  ModelProviderEdit e = edit_of(custom);
  e.name = " Renamed ";
  e.anthropic_base_url = " https://relay.example/anthropic ";
  e.api_key = " sk-with-spaces ";
  e.models = {"m1", "glm-4.6"};
  e.model_map.sonnet = "m1";
  e.model_context_windows = {{"m1", 32000}};
  e.proxy_mode = ProviderProxyMode::kCustom;
  e.proxy_url = "  HTTP://user:pw@proxy.local:8080  ";
  e.proxy_no_proxy = " a.example , ,b.example,, ";
  auto p = update_model_provider(*c, e);
  EXPECT_EQ(model_provider_to_json(p),
            R"({"id":"custom-1714557600000","kind":"custom","name":"Renamed",)"
            R"("anthropicBaseUrl":" https://relay.example/anthropic ","openaiBaseUrl":"","responsesBaseUrl":"",)"
            R"("apiKey":" sk-with-spaces ","authStyle":"auth_token","models":["m1","glm-4.6"],)"
            R"("modelMap":{"sonnet":"m1"},"modelContextWindows":{"m1":32000},"enabled":false,"sortOrder":8,)"
            R"("proxyMode":"custom","proxyUrl":"HTTP://user:pw@proxy.local:8080",)"
            R"("proxyNoProxy":"a.example,b.example","oauthLoginArgs":"","oauthLogoutArgs":"",)"
            R"("oauthStatusArgs":"","oauthUsageArgs":"","codexModelCatalogJson":"",)"
            R"("codexUsageExperimentalEnabled":false})");
  EXPECT_EQ(rows(*c, "SELECT api_key, models, model_map FROM model_providers WHERE id = '" + p.id + "'"),
            std::vector<std::string>{R"(sealed: secaps-htiw-ks |["m1","glm-4.6"]|{"sonnet":"m1"})"});

  struct Case {
    const char* name;
    std::function<void(ModelProviderEdit&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"blank name", [](auto& e) { e.name = "  "; }, "invalid input: 供应商名称不能为空"},
      {"bad name on a missing id reports the name", [](auto& e) { e.id = "nope"; e.name = ""; },
       "invalid input: 供应商名称不能为空"},
      {"missing id", [](auto& e) { e.id = "nope"; }, "not found: model provider nope"},
      {"no endpoint at all",
       [](auto& e) { e.anthropic_base_url = " "; e.openai_base_url = ""; e.responses_base_url = "\t"; },
       "invalid input: Anthropic / Chat Completions / Responses API 接口地址至少配置一个"},
      {"proxy without scheme, even in system mode",
       [](auto& e) { e.proxy_mode = ProviderProxyMode::kSystem; e.proxy_url = "proxy.local:8080"; },
       "invalid input: 代理地址无效:缺少 scheme(应形如 http://host:port)"},
      {"socks proxy", [](auto& e) { e.proxy_url = "socks5://proxy.local:1080"; },
       "invalid input: 代理地址无效:scheme 必须是 http 或 https(Claude Code 不支持 SOCKS),收到 socks5"},
      {"proxy without host", [](auto& e) { e.proxy_url = "http://:8080/"; }, "invalid input: 代理地址无效:缺少主机名"},
      {"proxy with a space in its host", [](auto& e) { e.proxy_url = "http:// proxy.local:8080"; },
       "invalid input: 代理地址无效:缺少主机名"},
      {"proxy with a space in its port", [](auto& e) { e.proxy_url = "http://proxy.local:80 80"; },
       "invalid input: 代理地址无效:缺少主机名"},
  };
  const auto before = rows(*c, "SELECT * FROM model_providers ORDER BY id");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ModelProviderEdit bad = edit_of(p);
    k.change(bad);
    EXPECT_EQ(error_of([&] { update_model_provider(*c, bad); }), k.error);
  }
  EXPECT_EQ(rows(*c, "SELECT * FROM model_providers ORDER BY id"), before);

  // Login rows may have no endpoint; the key style, login texts and flags stay.
  ModelProviderEdit oauth = edit_of(load_model_provider(*c, "claude-oauth"));
  oauth.name = "Claude";
  auto claude = update_model_provider(*c, oauth);
  EXPECT_EQ(claude.name, "Claude");
  EXPECT_EQ(claude.kind, ModelProviderKind::kOauth);
  EXPECT_TRUE(claude.enabled);
  EXPECT_EQ(claude.oauth_login_args, "auth login");
}

TEST_F(StoreTest, ProviderCommandsKeepTheSeededRowsSafe) {
  auto h = open();
  auto c = h.lock();
  auto custom = create_model_provider(*c, "Mine");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  const Case cases[] = {
      {"delete builtin", [&] { delete_model_provider(*c, "deepseek"); }, "invalid input: 内置/原生供应商不可删除"},
      {"delete oauth", [&] { delete_model_provider(*c, "codex-oauth"); }, "invalid input: 内置/原生供应商不可删除"},
      {"delete missing", [&] { delete_model_provider(*c, "nope"); }, "not found: model provider nope"},
      {"enable oauth", [&] { set_model_provider_enabled(*c, "kimi-oauth", true); },
       "invalid input: OAuth 原生项不可停用"},
      {"disable oauth", [&] { set_model_provider_enabled(*c, "kimi-oauth", false); },
       "invalid input: OAuth 原生项不可停用"},
      {"enable missing", [&] { set_model_provider_enabled(*c, "nope", true); }, "not found: model provider nope"},
      {"auth style of missing", [&] { set_model_provider_auth_style(*c, "nope", AnthropicAuthStyle::kApiKey); },
       "not found: model provider nope"},
      {"login texts of a builtin", [&] { update_oauth_login_command(*c, "deepseek", "a", "b", "c", ""); },
       "invalid input: 仅 OAuth 原生供应商可配置登录命令"},
      {"empty logout text", [&] { update_oauth_login_command(*c, "kimi-oauth", "login", " ", "status", ""); },
       "invalid input: 登录/登出/状态命令均不能为空"},
      {"login texts of missing", [&] { update_oauth_login_command(*c, "nope", "a", "b", "c", ""); },
       "not found: model provider nope"},
  };
  const auto before = rows(*c, "SELECT * FROM model_providers ORDER BY id");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(error_of(k.call), k.error);
  }
  EXPECT_EQ(rows(*c, "SELECT * FROM model_providers ORDER BY id"), before);

  set_model_provider_enabled(*c, "deepseek", true);
  EXPECT_TRUE(load_model_provider(*c, "deepseek").enabled);
  EXPECT_EQ(set_model_provider_auth_style(*c, "zai", AnthropicAuthStyle::kApiKey).auth_style,
            AnthropicAuthStyle::kApiKey);
  auto kimi = update_oauth_login_command(*c, "kimi-oauth", " login ", "logout", "status", "   ");
  EXPECT_EQ(kimi.oauth_login_args + "|" + kimi.oauth_logout_args + "|" + kimi.oauth_status_args + "|" +
                kimi.oauth_usage_args,
            "login|logout|status|");
  auto codex = set_codex_usage_experimental(*c, true);
  EXPECT_EQ(codex.id, "codex-oauth");
  EXPECT_TRUE(codex.codex_usage_experimental_enabled);
  const std::vector<std::string> catalog_models = {"gpt-6", "gpt-5.5"};
  codex = save_codex_catalog(*c, catalog_models, {{"gpt-6", 0}, {"gpt-5.5", 1048576}}, R"({"models":[]})");
  EXPECT_EQ(codex.models, catalog_models);
  EXPECT_EQ(codex.model_context_windows.at("gpt-6"), 0u);
  EXPECT_EQ(codex.codex_model_catalog_json, R"({"models":[]})");
  delete_model_provider(*c, custom.id);
  EXPECT_EQ(error_of([&] { load_model_provider(*c, custom.id); }), "not found: model provider " + custom.id);
}

TEST(ClaudeModelMap, JsonForms) {
  EXPECT_EQ(claude_model_map_to_json({}), "{}");
  EXPECT_EQ(claude_model_map_to_json({"o", std::nullopt, "h"}), R"({"opus":"o","haiku":"h"})");
  EXPECT_EQ(claude_model_map_from_node(json::parse(R"({"haiku":"h","x":[1],"opus":null})")),
            (ClaudeModelMap{std::nullopt, std::nullopt, "h"}));
  try {
    claude_model_map_from_node(json::parse(R"({"sonnet":"a","sonnet":"b"})"));
    ADD_FAILURE() << "repeated member accepted";
  } catch (const json::Error& e) {
    EXPECT_EQ(e.message(), "duplicate field `sonnet`");
  }
}

}  // namespace
}  // namespace tw::store
