#include "drivers/launch/provider_lookup.h"

namespace tw::provider_lookup {

namespace {
constexpr std::string_view kRefPrefix = "provider:";
}  // namespace

bool is_blank(std::string_view text) { return store::trim_unicode(text).empty(); }

std::pair<std::optional<std::string>, std::string> parse_provider_model_ref(std::string_view text) {
  if (text.size() >= kRefPrefix.size() && text.starts_with(kRefPrefix)) {
    std::string_view rest = text.substr(kRefPrefix.size());
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      return {std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
    }
  }
  return {std::nullopt, std::string(text)};
}

ProviderApiFlavor provider_api_flavor(const store::ModelProvider& provider) {
  if (!is_blank(provider.responses_base_url)) return ProviderApiFlavor::kResponses;
  if (!is_blank(provider.openai_base_url)) return ProviderApiFlavor::kChatCompletions;
  return ProviderApiFlavor::kUnsupported;
}

const store::ModelProvider* find_enabled_provider_with_key(std::span<const store::ModelProvider> providers,
                                                           const std::optional<std::string>& provider_id) {
  if (!provider_id) return nullptr;
  for (const auto& p : providers) {
    if (p.id == *provider_id && p.enabled && !is_blank(p.api_key)) return &p;
  }
  return nullptr;
}

const store::ModelProvider* find_enabled_provider(std::span<const store::ModelProvider> providers,
                                                  const std::optional<std::string>& provider_id) {
  if (!provider_id) return nullptr;
  for (const auto& p : providers) {
    if (p.id != *provider_id || !p.enabled || is_blank(p.api_key)) continue;
    if (provider_api_flavor(p) != ProviderApiFlavor::kUnsupported) return &p;
  }
  return nullptr;
}

}  // namespace tw::provider_lookup
