// Which way a Codex task reaches its model: its own login, a provider's Responses URL,
// or the local relay with placeholder model names that the relay maps back.
#include "base/core/core.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/text_util.h"
#include "drivers/launch/provider_lookup.h"

namespace tw::codex {

namespace {

std::string effort_word(store::CodexEffort e) {
  switch (e) {
    case store::CodexEffort::kMinimal: return "minimal";
    case store::CodexEffort::kLow: return "low";
    case store::CodexEffort::kMedium: return "medium";
    case store::CodexEffort::kHigh: return "high";
    case store::CodexEffort::kXhigh: return "xhigh";
  }
  return "medium";
}

// A task that names a provider which is gone, switched off or unfinished is refused: falling
// back to Codex's own login would send the turn, unannounced, to another account. A
// login row stands for that login itself and falls back by design.
void refuse_unusable_provider(const std::optional<std::string>& id, const std::vector<store::ModelProvider>& providers) {
  if (!id || provider_lookup::is_blank(*id)) return;
  const store::ModelProvider* row = nullptr;
  for (const auto& p : providers) {
    if (p.id == *id) {
      row = &p;
      break;
    }
  }
  if (!row) {
    throw AppError::invalid("Codex 所选的模型供应商(id=" + *id + ")已不存在，请在模型选择器重新选择模型。");
  }
  if (row->kind == store::ModelProviderKind::kOauth) return;
  if (!row->enabled) {
    throw AppError::invalid("Codex 所选的模型供应商「" + row->name +
                            "」已停用，请在 设置 → 模型供应商 启用它，或在模型选择器重新选择模型。");
  }
  throw AppError::invalid("模型供应商「" + row->name +
                          "」配置不完整(缺 API Key 或接口地址)，无法用于 Codex；请在 设置 → 模型供应商 补全后重试。");
}

}  // namespace

std::string placeholder_to_provider_model(const std::vector<std::string>& catalog,
                                          const std::vector<std::string>& provider_models,
                                          std::string_view requested) {
  for (size_t i = 0; i < catalog.size(); ++i) {
    if (catalog[i] != requested) continue;
    if (i < provider_models.size()) return provider_models[i];
    break;
  }
  if (!provider_models.empty()) return provider_models.front();
  return std::string(requested);
}

std::pair<std::string, bool> provider_model_to_placeholder(
    const std::vector<std::string>& catalog, const std::vector<std::string>& provider_models,
    std::string_view model) {
  std::string placeholder;
  bool found = false;
  for (size_t i = 0; i < provider_models.size(); ++i) {
    if (provider_models[i] != model) continue;
    if (i < catalog.size()) {
      placeholder = catalog[i];
      found = true;
    }
    break;
  }
  if (!found) placeholder = catalog.empty() ? "gpt-5.5" : catalog.front();
  bool faithful = model.empty() ||
                  placeholder_to_provider_model(catalog, provider_models, placeholder) == model;
  return {placeholder, faithful};
}

CodexLaunch resolve_codex_launch(const CodexTaskSettings& task,
                                 const std::vector<store::ModelProvider>& providers,
                                 std::optional<uint16_t> relay_port,
                                 const std::vector<std::string>& relay_catalog) {
  CodexLaunch out;
  std::optional<std::string> requested =
      task.codex_provider_model ? task.codex_provider_model : task.codex_model;
  out.reasoning_effort = effort_word(task.codex_effort);
  switch (task.codex_approval) {
    case store::CodexApproval::kReadOnly:
      out.approval_policy = "on-request";
      out.sandbox_mode = "read-only";
      break;
    case store::CodexApproval::kAuto:
      out.approval_policy = "on-request";
      out.sandbox_mode = "workspace-write";
      break;
    case store::CodexApproval::kFullAccess:
      out.approval_policy = "never";
      out.sandbox_mode = "danger-full-access";
      break;
  }
  const store::ModelProvider* provider =
      provider_lookup::find_enabled_provider(providers, task.codex_provider_id);
  if (!provider) {
    refuse_unusable_provider(task.codex_provider_id, providers);
    out.model = requested;
    return out;
  }
  if (provider_lookup::provider_api_flavor(*provider) ==
      provider_lookup::ProviderApiFlavor::kResponses) {
    out.base_url = store::trim_unicode(provider->responses_base_url);
    out.api_key = provider->api_key;
    out.model = requested;
    out.responses_direct = true;
    return out;
  }
  if (!relay_port) {
    // Codex speaks only the Responses API; a Chat Completions endpoint without the relay
    // in between would refuse every request of the turn.
    throw AppError::invalid(
        "供应商 " + provider->name +
        " 只提供 Chat Completions 接口，需经 Codex 中转才能使用，而中转当前未运行");
  }
  std::string req = requested.value_or("");
  std::string placeholder;
  if (!req.empty() && task.codex_relay_pinned_model && *task.codex_relay_pinned_model == req &&
      task.codex_relay_placeholder && !task.codex_relay_placeholder->empty()) {
    placeholder = *task.codex_relay_placeholder;
  } else {
    auto [chosen, faithful] = provider_model_to_placeholder(relay_catalog, provider->models, req);
    placeholder = chosen;
    if (!faithful) {
      log_line("[codex-relay]",
               "警告: 供应商 " + provider->id + " 的模型 '" + req +
                   "' 无法忠实映射到内置占位(占位表仅 " + std::to_string(relay_catalog.size()) +
                   " 槽,请把它移到供应商模型清单前 " + std::to_string(relay_catalog.size()) +
                   " 个之内),上游可能收到错误模型。");
      out.mismatch = RelayModelMismatch{
          provider->name, req,
          placeholder_to_provider_model(relay_catalog, provider->models, placeholder)};
    }
  }
  out.base_url = "http://127.0.0.1:" + std::to_string(*relay_port) + "/" + provider->id + "/v1";
  // A per-run secret rather than a fixed text: the relay spends the provider's key for
  // whoever presents it.
  out.api_key = codex_relay_key();
  out.model = placeholder;
  out.pin_model = req;
  out.relay_mode = true;
  return out;
}

}  // namespace tw::codex
