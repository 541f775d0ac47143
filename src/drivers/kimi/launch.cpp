// What a Kimi Code agent is started with for the task's stored model: the KIMI_MODEL_*
// variables of an outside provider, or the built-in model's thinking depth written into
// Kimi Code's config.toml; and what of a launch decides whether a live agent still fits.
#include "base/config_files/config_files.h"
#include "base/text/text.h"
#include "drivers/kimi/cli.h"
#include "drivers/kimi/kimi.h"
#include "drivers/launch/cli_path.h"
#include "drivers/launch/provider_lookup.h"

namespace tw::kimi {

namespace {

std::string debug_opt(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

}  // namespace

EnvPairs kimi_provider_env(const store::ModelProvider& provider, const std::string& model,
                           const std::optional<std::string>& thinking) {
  const std::string a(helpers::trim_ascii(provider.anthropic_base_url)), o(helpers::trim_ascii(provider.openai_base_url)),
      k(helpers::trim_ascii(provider.api_key));
  if (a.empty() && o.empty()) return {};
  const bool anthropic = !a.empty() && (o.empty() || k.starts_with("sk-ant-"));
  if (k.empty()) return {};
  EnvPairs env = {{"KIMI_MODEL_PROVIDER_TYPE", anthropic ? "anthropic" : "openai"},
                  {"KIMI_MODEL_NAME", model},
                  {"KIMI_MODEL_API_KEY", k},
                  {"KIMI_MODEL_BASE_URL", anthropic ? a : o}};
  if (auto it = provider.model_context_windows.find(model); it != provider.model_context_windows.end())
    env.emplace_back("KIMI_MODEL_MAX_CONTEXT_SIZE", std::to_string(it->second));
  if (thinking) {
    std::string t(helpers::trim_ascii(*thinking));
    if (!t.empty() && t != "default") env.emplace_back("KIMI_MODEL_THINKING_EFFORT", t);
  }
  return env;
}

void kimi_write_default_effort(const std::filesystem::path& config_toml, const std::string& model_id,
                               const std::optional<std::string>& effort) {
  if (!effort) return;
  if (model_id != "kimi-code/k3" && model_id != "kimi-code/k3-256k") return;
  if (*effort != "low" && *effort != "high" && *effort != "max") return;
  std::error_code ec;
  if (!std::filesystem::exists(config_toml, ec)) return;
  config_files::with_file_edit_lock(config_toml, [&] {
    auto doc = config_files::read_toml_document(config_toml);
    auto entry = doc.get({"models", model_id});
    if (!entry || !entry->is_table_like()) return;
    auto current = doc.get({"models", model_id, "default_effort"});
    if (current && current->as_string() && *current->as_string() == *effort) return;
    doc.set({"models", model_id, "default_effort"}, config_files::TomlValue::string(*effort));
    config_files::write_toml_document(config_toml, doc);
  });
}

EnvPairs kimi_launch_env(const std::vector<store::ModelProvider>& providers, const std::optional<std::string>& model,
                         const std::optional<std::string>& thinking, int64_t task_id) {
  if (!model) return {};
  auto [provider_id, name] = provider_lookup::parse_provider_model_ref(*model);
  if (!provider_id) {
    try {
      kimi_write_default_effort(kimi::kimi_code_home() / "config.toml", *model, thinking);
    } catch (const std::exception& e) {
      log_line("[kimi " + std::to_string(task_id) + "]", std::string("写入内置模型思考深度失败(忽略): ") + e.what());
    }
    return {};
  }
  for (auto& p : providers) {
    if (p.id != *provider_id) continue;
    auto env = kimi_provider_env(p, name, thinking);
    if (env.empty()) throw AppError::invalid(acp::acp_provider_incomplete_text("Kimi", p.name));
    log_line("[kimi " + std::to_string(task_id) + "]", "注入 KIMI_MODEL_* env for provider=" + *provider_id +
                                                           " model=" + name + " thinking=" + debug_opt(thinking));
    return env;
  }
  throw AppError::invalid(acp::acp_provider_gone_text(*provider_id));
}

std::optional<std::string> kimi_model_key(const std::optional<std::string>& model,
                                          const std::optional<std::string>& thinking) {
  if (!model) return std::nullopt;
  const std::string think = thinking.value_or("");
  auto [provider, rest] = provider_lookup::parse_provider_model_ref(*model);
  if (provider) return *provider + ":" + rest + ":" + think;
  return "builtin:" + think;
}

std::string kimi_plugins_digest() {
  std::optional<std::filesystem::path> registry;
  try {
    registry = kimi::kimi_code_home() / "plugins" / "installed.json";
  } catch (const std::exception&) {
    // No home folder: nothing to hash.
  }
  return acp::acp_file_digest(registry);
}

std::string kimi_mcp_fingerprint(const std::optional<std::filesystem::path>& folder) {
  std::vector<std::filesystem::path> files;
  try {
    files.push_back(kimi::kimi_code_home() / "mcp.json");
  } catch (const std::exception&) {
    files.emplace_back();  // no home folder: the empty path stands in its place
  }
  if (folder) files.push_back(*folder / ".mcp.json");
  return acp::acp_files_digest(files);
}

std::string normalize_kimi_model_id(std::string_view model) {
  if (model.empty() || model.starts_with("provider:") || model.find('/') != std::string_view::npos)
    return std::string(model);
  return "kimi-code/" + std::string(model);
}

std::string kimi_config_target(std::string_view option_id, std::string_view stored) {
  if (option_id != "model") return std::string(stored);
  if (provider_lookup::parse_provider_model_ref(stored).first) return std::string(kKimiEnvModelMarker);
  return normalize_kimi_model_id(stored);
}

}  // namespace tw::kimi
