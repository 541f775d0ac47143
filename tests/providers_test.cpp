// Model providers through the real program: the registry commands over the WebSocket,
// API keys sealed in the database file and still there after a restart, and the Codex
// catalog refresh with the pinned real Codex CLI and with a Codex that never answers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class ProvidersE2eTest : public ::testing::Test {
 protected:
  void start() {
    ws_.reset();
    program_.reset();
    program_.emplace(root_.path(), std::vector<std::string>{},
                     std::map<std::string, std::string>{{"CODEX_HOME", codex_home_.string()},
                                                        {"HTTPS_PROXY", "http://127.0.0.1:9"},
                                                        {"HTTP_PROXY", "http://127.0.0.1:9"},
                                                        {"NO_PROXY", "127.0.0.1,localhost"}});
    ws_.emplace(program_->port(), window_options(*program_));
  }
  Json call(const std::string& cmd, const Json& args, std::chrono::milliseconds limit = 30s) {
    return ws_->call(cmd, args, limit);
  }
  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 30s); }
  Json row(const std::string& id) {
    for (const auto& p : ok("list_model_providers", Json::object())) {
      if (p["id"] == id) return p;
    }
    return nullptr;
  }
  // Every byte the program keeps its data in: the database and its journal files.
  std::string data_bytes() {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(root_.path() / "data")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  TempDir root_;
  fs::path codex_home_ = root_.path() / "home" / ".codex";
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
};

TEST_F(ProvidersE2eTest, CommandsRoundTripAndKeysStaySealedAcrossARestart) {
  start();
  const std::string key = "sk-e2e-0123456789-secret-key";
  Json custom = ok("create_model_provider", {{"name", "  Relay  "}});
  const std::string id = custom["id"];
  EXPECT_EQ(custom["name"], "Relay");
  EXPECT_EQ(custom["kind"], "custom");

  Json edit = {{"id", id},
               {"name", "Relay"},
               {"anthropicBaseUrl", ""},
               {"openaiBaseUrl", "http://127.0.0.1:1/v1"},
               {"responsesBaseUrl", ""},
               {"apiKey", key},
               {"models", {"m1", "m2"}},
               {"modelMap", {{"sonnet", "m1"}}},
               {"modelContextWindows", {{"m1", 32000}}},
               {"proxyMode", "direct"},
               {"proxyUrl", ""},
               {"proxyNoProxy", ""}};
  Json updated = ok("update_model_provider", edit);
  EXPECT_EQ(updated["apiKey"], key);
  EXPECT_EQ(ok("set_model_provider_enabled", {{"id", id}, {"enabled", true}}), Json());
  EXPECT_EQ(ok("set_model_provider_auth_style", {{"id", id}, {"authStyle", "api_key"}})["authStyle"], "api_key");
  Json deepseek = row("deepseek");
  deepseek["apiKey"] = key + "-deepseek";
  Json ds_edit;
  for (const auto& k : {"id", "name", "anthropicBaseUrl", "openaiBaseUrl", "responsesBaseUrl", "apiKey", "models",
                        "modelMap", "modelContextWindows", "proxyMode", "proxyUrl", "proxyNoProxy"}) {
    ds_edit[k] = deepseek[k];
  }
  EXPECT_EQ(ok("update_model_provider", ds_edit)["apiKey"], key + "-deepseek");
  Json qoder = ok("update_oauth_login_command",
                  {{"id", "qoder-oauth"}, {"loginArgs", "login"}, {"logoutArgs", "logout"},
                   {"statusArgs", "status --output json"}, {"usageArgs", ""}});
  EXPECT_EQ(qoder["oauthLogoutArgs"], "logout");
  EXPECT_EQ(ok("set_codex_usage_experimental", {{"enabled", true}})["codexUsageExperimentalEnabled"], true);
  Json doomed = ok("create_model_provider", {{"name", "gone"}});
  EXPECT_EQ(ok("delete_model_provider", {{"id", doomed["id"]}}), Json());
  Json refused = call("delete_model_provider", {{"id", "deepseek"}});
  EXPECT_EQ(refused.value("err", ""), "invalid input: 内置/原生供应商不可删除");

  const Json before = ok("list_model_providers", Json::object());
  ASSERT_EQ(program_->terminate(), 0);
  const std::string bytes = data_bytes();
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(key), std::string::npos) << "a key is readable in the data folder";
  EXPECT_EQ(bytes.find("0123456789-secret"), std::string::npos);

  start();
  const Json after = ok("list_model_providers", Json::object());
  EXPECT_TRUE(after == before) << Json::diff(before, after).dump();
  EXPECT_EQ(row(id)["apiKey"], key);
  EXPECT_EQ(row(id)["enabled"], true);
  EXPECT_EQ(row("deepseek")["apiKey"], key + "-deepseek");
  EXPECT_EQ(row(doomed["id"]), Json());
}

// A model map is a record: a member named twice is refused, as every record reader of the
// system refuses it, even though the frame's own parse would keep the last. A repeat in any
// other argument is refused the same way, and nothing of the call is stored.
TEST_F(ProvidersE2eTest, AModelMapNamingAMemberTwiceIsRefused) {
  start();
  const std::string id = ok("create_model_provider", {{"name", "Twice"}})["id"];
  auto frame = [&](int n, const std::string& model_map, const std::string& windows) {
    return R"({"id":)" + std::to_string(n) + R"(,"cmd":"update_model_provider","args":{"id":")" + id +
           R"(","name":"Twice","anthropicBaseUrl":"http://127.0.0.1:1","openaiBaseUrl":"","responsesBaseUrl":"",)"
           R"("apiKey":"","models":["a","b"],"modelMap":)" + model_map + R"(,"modelContextWindows":)" + windows +
           R"(,"proxyMode":"system","proxyUrl":"","proxyNoProxy":""}})";
  };
  struct Case {
    const char* name;
    std::string model_map;
    std::string windows;
    std::string err;     // empty: accepted
    Json stored_map;     // what the row holds afterwards
  };
  const std::string refused = "invalid args `modelMap` for command `update_model_provider`: duplicate field ";
  const Case cases[] = {
      {"a member twice", R"({"opus":"a","opus":"b"})", "{}", refused + "`opus`", Json::object()},
      {"twice among others", R"({"sonnet":"a","haiku":"b","sonnet":"a"})", "{}", refused + "`sonnet`", Json::object()},
      {"each once", R"({"opus":"a","sonnet":"b"})", "{}", "", {{"opus", "a"}, {"sonnet", "b"}}},
      {"a window twice", R"({"opus":"b"})", R"({"a":1,"a":2})",
       "invalid args `modelContextWindows` for command `update_model_provider`: duplicate field `a`",
       {{"opus", "a"}, {"sonnet", "b"}}},
  };
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws_->send_text(frame(++n, c.model_map, c.windows));
    std::optional<Json> m;
    while ((m = ws_->next_message(10s)) && (!m->contains("id") || (*m)["id"] != n)) {
    }
    ASSERT_TRUE(m);
    if (c.err.empty()) {
      EXPECT_TRUE(m->contains("ok")) << m->dump();
    } else {
      EXPECT_EQ(m->value("err", ""), c.err);
    }
    EXPECT_EQ(row(id)["modelMap"], c.stored_map);
  }
  EXPECT_EQ(row(id)["modelContextWindows"], Json::object());
}

TEST_F(ProvidersE2eTest, RefreshWithTheRealCodex) {
  const fs::path codex = fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin/codex";
  if (!fs::exists(codex)) GTEST_SKIP() << "tests/peers is not installed (npm ci in tests/peers)";
  fs::create_directories(codex_home_);
  start();
  ok("set_cli_path", {{"kind", "codex"}, {"value", codex.string()}});
  Json first = call("refresh_codex_model_catalog", Json::object(), 60s);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  Json p = first["ok"]["provider"];
  EXPECT_EQ(p["id"], "codex-oauth");
  // Codex 0.177.3 marks every model it lists with the unified exec shell; those are kept,
  // so the list is the CLI's own: the placeholders it does not name go, the catalog text
  // is stored whole.
  const Json listed = {"gpt-6.3-astra", "gpt-6.2-sol",   "gpt-6.2-astra", "gpt-6-astra",
                       "gpt-6.1-sol",   "gpt-6.1-terra", "gpt-6-sol",     "gpt-6-luna",
                       "gpt-5.6-sol",   "gpt-5.6-terra", "gpt-5.6-luna",  "gpt-5.5"};
  EXPECT_EQ(p["models"], listed);
  Json added = listed;
  added.erase(added.size() - 1);  // gpt-5.5 was already there
  EXPECT_EQ(first["ok"]["added"], added);
  EXPECT_EQ(first["ok"]["removed"], Json({"gpt-5.4", "gpt-5.4-mini", "gpt-5.4-nano"}));
  Json catalog = Json::parse(p["codexModelCatalogJson"].get<std::string>());
  ASSERT_TRUE(catalog["models"].is_array());
  EXPECT_FALSE(catalog["models"].empty());
  EXPECT_EQ(row("codex-oauth"), p);

  Json second = call("refresh_codex_model_catalog", Json::object(), 60s);
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["added"], Json::array());
  EXPECT_EQ(second["ok"]["removed"], Json::array());
  EXPECT_EQ(second["ok"]["provider"]["models"], p["models"]);
}

TEST_F(ProvidersE2eTest, HungCodexIsKilledAtFifteenSeconds) {
  start();
  const fs::path exe = root_.path() / "bin" / "codex";
  const fs::path pids = root_.path() / "pids";
  testkit::write_file(exe, "#!/bin/sh\nsleep 600 & echo $! >> '" + pids.string() + "'\necho $$ >> '" +
                               pids.string() + "'\nwait\n");
  fs::permissions(exe, fs::perms::owner_all);
  ok("set_cli_path", {{"kind", "codex"}, {"value", exe.string()}});
  const Json before = row("codex-oauth");
  auto started = std::chrono::steady_clock::now();
  Json r = call("refresh_codex_model_catalog", Json::object(), 40s);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.value("err", ""), "internal: 获取 Codex 模型目录超时") << r.dump();
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 25s);
  std::istringstream in(testkit::read_file(pids));
  int n = 0;
  for (pid_t pid; in >> pid; ++n) EXPECT_TRUE(testkit::gone_within(pid)) << "pid " << pid << " is still running";
  EXPECT_EQ(n, 2);
  EXPECT_EQ(row("codex-oauth"), before);
}

}  // namespace
}  // namespace tw::testing
