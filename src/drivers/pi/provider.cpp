// A TarnWheel model provider as Pi sees it: the launch configuration the bridge registers,
// the environment of the provider's API kind, and the entry in Pi's models.json.
#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"
#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/pi/pi.h"

namespace tw::pi {

namespace {

// Pi resolves an apiKey value by looking it up as an environment variable's bare name
// ("NAME", not "$NAME") and sends the text itself when no such variable exists.
constexpr const char* kKeyVariable = "TARNWHEL_PI_PROVIDER_API_KEY";

}  // namespace

PiProviderLaunch pi_provider_launch_config(const store::ModelProvider& p, const std::string& model) {
  if (p.kind == store::ModelProviderKind::kOauth)
    throw AppError::invalid("Pi 不能使用 OAuth 原生项「" + p.name + "」，请选择供应商设置中的 API Key 供应商");
  if (!p.enabled) throw AppError::invalid("Pi 供应商「" + p.name + "」尚未启用");
  std::string key(helpers::trim_ascii(p.api_key));
  if (key.empty()) throw AppError::invalid("Pi 供应商「" + p.name + "」尚未配置 API Key");
  if (std::find(p.models.begin(), p.models.end(), model) == p.models.end())
    throw AppError::invalid("模型「" + model + "」不在 TarnWheel 供应商「" + p.name + "」的模型清单中");
  std::string url, api;
  if (!(url = helpers::trim_ascii(p.responses_base_url)).empty())
    api = "openai-responses";
  else if (!(url = helpers::trim_ascii(p.openai_base_url)).empty())
    api = "openai-completions";
  else if (!(url = helpers::trim_ascii(p.anthropic_base_url)).empty())
    api = "anthropic-messages";
  else
    throw AppError::invalid("Pi 供应商「" + p.name + "」尚未配置 Responses、Chat Completions 或 Anthropic 接口地址");

  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (auto& m : p.models) {
    uint64_t window = 131072;
    if (auto it = p.model_context_windows.find(m); it != p.model_context_windows.end() && it->second != 0)
      window = it->second;
    nlohmann::ordered_json cost;
    cost["input"] = 0;
    cost["output"] = 0;
    cost["cacheRead"] = 0;
    cost["cacheWrite"] = 0;
    nlohmann::ordered_json r;
    r["id"] = m;
    r["name"] = m;
    r["reasoning"] = true;
    r["input"] = {"text", "image"};
    r["cost"] = cost;
    r["contextWindow"] = window;
    r["maxTokens"] = std::min<uint64_t>(window, 16384);
    models.push_back(std::move(r));
  }
  nlohmann::ordered_json reg;
  reg["id"] = p.id;
  reg["name"] = p.name;
  reg["baseUrl"] = url;
  reg["apiKey"] = kKeyVariable;
  reg["api"] = api;
  reg["models"] = models;

  PiProviderLaunch out;
  out.id = p.id;
  out.registration_json = reg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out.api_key = key;
  out.api_kind = api;
  out.base_url = url;
  return out;
}

void pi_models_json(const PiProviderLaunch& launch, const std::filesystem::path& path) {
  config_files::with_file_edit_lock(path, [&] {
    Json root;
    try {
      root = config_files::read_json_file(path);
    } catch (const AppError& e) {
      if (e.kind() == AppError::Kind::kIo) throw;
      // Someone else's broken file is left as it is.
      log_line("[pi]", "models.json 解析失败,跳过 TarnWheel provider 写入: " + e.text());
      return;
    }
    if (!root.is_object()) root = Json::object();
    if (!root.contains("providers") || !root["providers"].is_object()) root["providers"] = Json::object();
    auto reg = tw::json::parse_limited<Json>(launch.registration_json);
    Json models = Json::array();
    for (auto& m : reg["models"])
      models.push_back({{"id", m["id"]}, {"name", m["name"]}, {"contextWindow", m["contextWindow"]},
                        {"maxTokens", m["maxTokens"]}});
    root["providers"][launch.id] = {{"name", reg["name"]},
                                    {"baseUrl", reg["baseUrl"]},
                                    {"api", reg["api"]},
                                    {"apiKey", kKeyVariable},
                                    {"models", models}};
    config_files::write_json_file(path, root);
  });
}

}  // namespace tw::pi
