// Which provider, model and proxy a turn is launched with: pure functions of a task's
// columns and the provider rows (a row that cannot serve simply is not chosen), and the one
// global proxy every family's launch falls back to.
#include <mutex>

#include "base/core/core.h"
#include "base/text/text.h"
#include "dispatch/app.h"
#include "drivers/launch/cli_path.h"
#include "drivers/launch/launch.h"
#include "drivers/launch/provider_lookup.h"

namespace tw::send {

std::optional<ProxyEnv> global_proxy_for_send(dispatch::App& app) {
  if (auto source = app.try_state<GlobalProxySource>(); source && source->get) return source->get();
  // Without the dependency manager's detection the children inherit this process's
  // proxy variables; say so once, so a desktop proxy setting is not expected to apply.
  static std::once_flag told;
  std::call_once(told, [] {
    log_line("[send]", "no system proxy detection available: agents inherit the proxy variables");
  });
  return std::nullopt;
}

bool is_blank(std::string_view text) { return helpers::trim_ascii(text).empty(); }

std::optional<ModelSelection> provider_model_pair(const std::optional<std::string>& provider_id,
                                                  const std::optional<std::string>& provider_model,
                                                  const std::optional<std::string>& model) {
  if (provider_id && !provider_id->empty() && provider_model && !provider_model->empty()) {
    return ModelSelection{*provider_id, *provider_model, std::nullopt};
  }
  if (!model) return std::nullopt;
  auto slash = model->find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == model->size()) return std::nullopt;
  return ModelSelection{model->substr(0, slash), model->substr(slash + 1), std::nullopt};
}

std::optional<ModelSelection> with_model_variant(std::optional<ModelSelection> selection,
                                                 const std::optional<std::string>& effort) {
  if (!selection) return std::nullopt;
  selection->variant = effort;
  return selection;
}

std::optional<ProxyEnv> row_proxy_env(const store::ModelProvider& row, const std::optional<ProxyEnv>& global) {
  switch (row.proxy_mode) {
    case store::ProviderProxyMode::kDirect:
      return std::nullopt;
    case store::ProviderProxyMode::kCustom: {
      if (is_blank(row.proxy_url)) return global;
      std::string hosts;
      std::string_view rest = row.proxy_no_proxy;
      while (true) {
        auto comma = rest.find(',');
        std::string_view entry = helpers::trim_ascii(rest.substr(0, comma));
        if (!entry.empty()) {
          if (!hosts.empty()) hosts += ',';
          hosts += entry;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      ProxyEnv out{std::string(helpers::trim_ascii(row.proxy_url)), std::nullopt};
      if (!hosts.empty()) out.extra_no_proxy = std::move(hosts);
      return out;
    }
    case store::ProviderProxyMode::kSystem:
      break;
  }
  return global;
}

std::optional<ProxyEnv> provider_proxy_env(std::span<const store::ModelProvider> rows,
                                           const store::ModelProvider* chosen, std::string_view fallback_id,
                                           const std::optional<ProxyEnv>& global) {
  const store::ModelProvider* row = chosen;
  if (!row) {
    for (const auto& r : rows) {
      if (r.id == fallback_id) {
        row = &r;
        break;
      }
    }
  }
  if (!row) return global;
  return row_proxy_env(*row, global);
}

std::optional<ProxyEnv> task_provider_proxy_env(std::span<const store::ModelProvider> rows,
                                                const std::optional<std::string>& provider_id,
                                                const std::optional<ProxyEnv>& global) {
  return provider_proxy_env(rows, provider_lookup::find_enabled_provider_with_key(rows, provider_id), "", global);
}

const store::ModelProvider* find_claude_provider(std::span<const store::ModelProvider> rows,
                                                 const std::optional<std::string>& provider_id) {
  const store::ModelProvider* row = provider_lookup::find_enabled_provider_with_key(rows, provider_id);
  if (row && provider_lookup::is_blank(row->anthropic_base_url)) return nullptr;
  return row;
}

std::string_view model_name(store::Model model) { return store::to_wire(model); }

std::optional<uint64_t> qoder_context_window(std::optional<uint64_t> task_value,
                                             std::span<const store::ModelProvider> rows, std::string_view model) {
  if (task_value) return task_value;
  for (const auto& r : rows) {
    if (r.id != "qoder-oauth") continue;
    auto it = r.model_context_windows.find(std::string(model));
    if (it == r.model_context_windows.end() || it->second == 0) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

std::optional<uint64_t> qoder_context_window(std::optional<uint64_t> task_value, store::Conn& conn,
                                             std::string_view model) {
  if (task_value) return task_value;
  std::vector<store::ModelProvider> rows;
  try {
    rows = store::load_model_providers(conn);
  } catch (const std::exception& e) {
    log_line("[send]", std::string("qoder context window: provider rows unreadable: ") + e.what());
    return std::nullopt;
  }
  return qoder_context_window(std::nullopt, rows, model);
}

std::optional<std::string> qoder_effort_name(store::QoderEffort effort) {
  if (effort == store::QoderEffort::kDefault) return std::nullopt;
  return std::string(store::to_wire(effort));
}

std::optional<std::string> opencode_effort_name(store::OpencodeEffort effort) {
  if (effort == store::OpencodeEffort::kDefault) return std::nullopt;
  return std::string(store::to_wire(effort));
}

std::string parts_plain_text(const std::vector<session::MessagePart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<session::seg::Text>(&p)) out += t->text;
  }
  return out;
}

std::string family_product(store::CliKind kind) {
  if (auto f = cli_path::cli_family(store::to_wire(kind))) return std::string(f->product);
  return std::string(store::to_wire(kind));
}

}  // namespace tw::send
