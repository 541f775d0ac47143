#include "drivers/launch/provider_lookup.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw::provider_lookup {
namespace {

TEST(ProviderModelRef, SplitsOnlyARefWithAnId) {
  struct Case {
    const char* text;
    std::optional<std::string> provider;
    std::string model;
  };
  const Case cases[] = {
      {"provider:deepseek:deepseek-v4-pro", "deepseek", "deepseek-v4-pro"},
      {"provider:Provider:x:y", "Provider", "x:y"},
      {"provider:p:", "p", ""},
      {"provider:p::m", "p", ":m"},
      {"provider:\u3000:m", "\u3000", "m"},  // the id is taken as written, spaces too
      {"provider:", std::nullopt, "provider:"},
      {"provider::m", std::nullopt, "provider::m"},
      {"provider:deepseek", std::nullopt, "provider:deepseek"},
      {"Provider:x:y", std::nullopt, "Provider:x:y"},
      {" provider:x:y", std::nullopt, " provider:x:y"},
      {"opus", std::nullopt, "opus"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [provider, model] = parse_provider_model_ref(c.text);
    EXPECT_EQ(provider, c.provider);
    EXPECT_EQ(model, c.model);
  }
}

store::ModelProvider row(std::string id, bool enabled, std::string key, std::string responses,
                         std::string openai, std::string anthropic = "") {
  store::ModelProvider p;
  p.id = std::move(id);
  p.enabled = enabled;
  p.api_key = std::move(key);
  p.responses_base_url = std::move(responses);
  p.openai_base_url = std::move(openai);
  p.anthropic_base_url = std::move(anthropic);
  return p;
}

TEST(ProviderLookup, FindsOnlyEnabledRowsWithAKeyAndTheRightEndpoint) {
  struct Case {
    const char* name;
    store::ModelProvider row;
    bool with_key;        // find_enabled_provider_with_key finds it
    bool with_endpoint;   // find_enabled_provider finds it
    ProviderApiFlavor flavor;
  };
  const Case cases[] = {
      {"both urls", row("p", true, "k", "https://r", "https://o"), true, true, ProviderApiFlavor::kResponses},
      {"responses blank, openai set", row("p", true, "k", " \t", "https://o"), true, true,
       ProviderApiFlavor::kChatCompletions},
      {"responses only", row("p", true, "k", "https://r", ""), true, true, ProviderApiFlavor::kResponses},
      {"anthropic only", row("p", true, "k", "", "", "https://a"), true, false, ProviderApiFlavor::kUnsupported},
      {"urls of unicode spaces", row("p", true, "k", "\u3000", "\u00a0\u2003"), true, false,
       ProviderApiFlavor::kUnsupported},
      {"key of spaces", row("p", true, "  ", "https://r", "https://o"), false, false, ProviderApiFlavor::kResponses},
      {"key of an ideographic space", row("p", true, "\u3000", "https://r", ""), false, false,
       ProviderApiFlavor::kResponses},
      {"key with spaces around it", row("p", true, " sk ", "https://r", ""), true, true,
       ProviderApiFlavor::kResponses},
      {"disabled", row("p", false, "k", "https://r", "https://o"), false, false, ProviderApiFlavor::kResponses},
      {"other id", row("P", true, "k", "https://r", "https://o"), false, false, ProviderApiFlavor::kResponses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<store::ModelProvider> rows = {row("x", true, "k", "https://r", ""), c.row};
    EXPECT_EQ(find_enabled_provider_with_key(rows, "p") == &rows[1], c.with_key);
    EXPECT_EQ(find_enabled_provider(rows, "p") == &rows[1], c.with_endpoint);
    EXPECT_EQ(provider_api_flavor(c.row), c.flavor);
  }
  const std::vector<store::ModelProvider> rows = {row("p", true, "k", "https://r", "")};
  EXPECT_EQ(find_enabled_provider(rows, std::nullopt), nullptr);
  EXPECT_EQ(find_enabled_provider_with_key(rows, std::nullopt), nullptr);
  EXPECT_EQ(find_enabled_provider({}, "p"), nullptr);
  EXPECT_EQ(find_enabled_provider_with_key({}, "p"), nullptr);
}

}  // namespace
}  // namespace tw::provider_lookup
