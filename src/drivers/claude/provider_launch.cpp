// The provider values a Claude Code or Qoder launch takes from the task and its rows.
#include "drivers/claude/launch.h"
#include "drivers/launch/launch.h"

namespace tw::claude {

ClaudeProviderLaunch resolve_claude_launch(store::Model model, const std::optional<std::string>& provider_id,
                                           const std::optional<std::string>& provider_model,
                                           std::span<const store::ModelProvider> rows) {
  ClaudeProviderLaunch out;
  const store::ModelProvider* row = send::find_claude_provider(rows, provider_id);
  if (!row) {
    out.model = std::string(send::model_name(model));
    return out;
  }
  // A given provider model is used as it stands, even when empty.
  out.model = provider_model ? *provider_model : std::string(send::model_name(model));
  out.base_url = row->anthropic_base_url;
  out.api_key = row->api_key;
  out.opus_model = row->model_map.opus;
  out.sonnet_model = row->model_map.sonnet;
  out.haiku_model = row->model_map.haiku;
  out.api_key_style = row->auth_style == store::AnthropicAuthStyle::kApiKey;
  return out;
}

ClaudeProviderLaunch qoder_launch_options(const std::optional<std::string>& qoder_model) {
  ClaudeProviderLaunch out;
  out.model = qoder_model ? *qoder_model : "auto";
  return out;
}

}  // namespace tw::claude
