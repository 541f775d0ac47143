#include <gtest/gtest.h>

#include <fstream>

#include "base/config_files/config_files.h"
#include "drivers/pi/pi.h"
#include "support/testkit.h"

namespace tw::pi {
namespace {

store::ModelProvider good() {
  store::ModelProvider p;
  p.id = "fake";
  p.name = "Fake";
  p.kind = store::ModelProviderKind::kCustom;
  p.enabled = true;
  p.api_key = "  sk-1 ";
  p.models = {"m1", "m2"};
  p.model_context_windows = {{"m2", 8000}, {"m1", 0}};
  p.openai_base_url = " http://127.0.0.1:9/v1 ";
  p.anthropic_base_url = "http://127.0.0.1:9";
  return p;
}

TEST(PiProviderLaunchConfig, Refusals) {
  struct Case {
    const char* name;
    std::function<void(store::ModelProvider&)> change;
    std::string model;
    std::string want;
  };
  std::vector<Case> cases = {
      {"oauth", [](auto& p) { p.kind = store::ModelProviderKind::kOauth; }, "m1",
       "Pi 不能使用 OAuth 原生项「Fake」，请选择供应商设置中的 API Key 供应商"},
      {"disabled", [](auto& p) { p.enabled = false; }, "m1", "Pi 供应商「Fake」尚未启用"},
      {"blank key", [](auto& p) { p.api_key = " \t"; }, "m1", "Pi 供应商「Fake」尚未配置 API Key"},
      {"model not listed", [](auto&) {}, "M1", "模型「M1」不在 TarnWheel 供应商「Fake」的模型清单中"},
      {"no address",
       [](auto& p) {
         p.openai_base_url = " ";
         p.anthropic_base_url = "";
       },
       "m1", "Pi 供应商「Fake」尚未配置 Responses、Chat Completions 或 Anthropic 接口地址"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = good();
    c.change(p);
    try {
      pi_provider_launch_config(p, c.model);
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_EQ(e.text(), c.want);
    }
  }
}

TEST(PiProviderLaunchConfig, RegistrationKeepsTheKeyOut) {
  auto l = pi_provider_launch_config(good(), "m2");
  EXPECT_EQ(l.api_kind, "openai-completions");
  EXPECT_EQ(l.base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(l.api_key, "sk-1");
  EXPECT_EQ(l.registration_json.find("sk-1"), std::string::npos);
  EXPECT_EQ(l.registration_json,
            R"({"id":"fake","name":"Fake","baseUrl":"http://127.0.0.1:9/v1","apiKey":"TARNWHEL_PI_PROVIDER_API_KEY","api":"openai-completions","models":[)"
            R"({"id":"m1","name":"m1","reasoning":true,"input":["text","image"],"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0},"contextWindow":131072,"maxTokens":16384},)"
            R"({"id":"m2","name":"m2","reasoning":true,"input":["text","image"],"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0},"contextWindow":8000,"maxTokens":8000}]})");
}

TEST(PiModelsJson, MergesAndKeepsOthers) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-pi-models-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto path = dir / "agent" / "models.json";
  auto l = pi_provider_launch_config(good(), "m1");
  pi_models_json(l, path);  // missing file and folder
  std::filesystem::create_directories(dir);
  auto j = config_files::read_json_file(path);
  EXPECT_EQ(j["providers"]["fake"]["apiKey"], "TARNWHEL_PI_PROVIDER_API_KEY");
  EXPECT_EQ(j["providers"]["fake"]["models"].size(), 2u);
  j["providers"]["other"] = {{"name", "x"}};
  j["extra"] = 1;
  j["providers"]["fake"]["stale"] = true;
  config_files::write_json_file(path, j);
  pi_models_json(l, path);
  j = config_files::read_json_file(path);
  EXPECT_EQ(j["extra"], 1);
  EXPECT_EQ(j["providers"]["other"]["name"], "x");
  EXPECT_FALSE(j["providers"]["fake"].contains("stale"));
  // A broken file is not overwritten.
  std::ofstream(path) << "{broken";
  pi_models_json(l, path);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{broken");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw::pi

namespace tw::pi {
namespace {

TEST(PiSessionMap, GetSetAndBadSettings) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-pi-map-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = store::StoreHandle::open(dir / "t.db", {testkit::plain_sealer(), {}});
  auto c = db.lock();
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"not JSON", "{x", std::nullopt},
      {"not an object", "[1]", std::nullopt},
      {"not a string", R"({"7": 3})", std::nullopt},
      {"empty", R"({"7": ""})", std::nullopt},
      {"present", R"({"7": "/s/a.jsonl", "8": "/s/b.jsonl"})", "/s/a.jsonl"},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    if (cs.setting) store::set_setting(*c, "pi_session_paths_v1", *cs.setting);
    EXPECT_EQ(pi_session_path_get(*c, 7), cs.want);
  }
  pi_session_path_set(*c, 9, "/s/c.jsonl");
  EXPECT_EQ(pi_session_path_get(*c, 9), "/s/c.jsonl");
  EXPECT_EQ(pi_session_path_get(*c, 8), "/s/b.jsonl");
  // A recorded file that is gone is not resumed.
  EXPECT_EQ(path_if_exists(std::string("/nonexistent/tw.jsonl")), std::nullopt);
  EXPECT_EQ(path_if_exists(dir.string()), dir.string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw::pi
