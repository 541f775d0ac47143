// The launch decisions: provider pairs, proxy modes and the order in which the user's
// environment, the driver's variables and the proxy reach an agent child.
#include <gtest/gtest.h>

#include "drivers/launch/launch.h"
#include "support/family_rows.h"
#include "support/provider_rows.h"

namespace tw::send {
namespace {

// The families' rows, as the program's start registers them.
[[maybe_unused]] const bool kFamilies = (testkit::register_family_cli_rows(), true);

using store::ModelProvider;
using store::ProviderProxyMode;

using testkit::provider_row;

ModelProvider proxied(std::string id, ProviderProxyMode mode, std::string url = "", std::string no_proxy = "") {
  ModelProvider p = provider_row(std::move(id));
  p.proxy_mode = mode;
  p.proxy_url = std::move(url);
  p.proxy_no_proxy = std::move(no_proxy);
  return p;
}

const std::optional<ProxyEnv> kGlobal = ProxyEnv{"http://global:3128", std::nullopt};

TEST(ProviderModelPair, ProviderColumnsWinElseTheModelSplitsAtItsFirstSlash) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    O provider_id, provider_model, model;
    std::optional<ModelSelection> want;
  };
  const Case cases[] = {
      {"both columns", "p1", "m1", "other/x", ModelSelection{"p1", "m1", {}}},
      {"empty provider model falls back to the model text", "p1", "", "a/b", ModelSelection{"a", "b", {}}},
      {"empty provider id falls back", "", "m1", "a/b", ModelSelection{"a", "b", {}}},
      {"two slashes keep the rest", {}, {}, "openrouter/anthropic/claude", ModelSelection{"openrouter", "anthropic/claude", {}}},
      {"no slash", {}, {}, "gpt", std::nullopt},
      {"nothing before the slash", {}, {}, "/m", std::nullopt},
      {"nothing after the slash", {}, {}, "p/", std::nullopt},
      {"no model", "p1", {}, {}, std::nullopt},
      {"not trimmed", {}, {}, " p / m ", ModelSelection{" p ", " m ", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(provider_model_pair(c.provider_id, c.provider_model, c.model), c.want);
  }
  EXPECT_EQ(with_model_variant(ModelSelection{"p", "m", {}}, opencode_effort_name(store::OpencodeEffort::kHigh)),
            (ModelSelection{"p", "m", "high"}));
  EXPECT_EQ(with_model_variant(ModelSelection{"p", "m", "x"}, opencode_effort_name(store::OpencodeEffort::kDefault)),
            (ModelSelection{"p", "m", {}}));
  EXPECT_EQ(with_model_variant(std::nullopt, "high"), std::nullopt);
}

TEST(ProviderProxy, ModesOfTheChosenOrFallbackRow) {
  struct Case {
    const char* name;
    std::vector<ModelProvider> rows;
    int chosen;  // index into rows, -1 for none
    std::string fallback;
    std::optional<ProxyEnv> global;
    std::optional<ProxyEnv> want;
  };
  ModelProvider oauth_direct_off = proxied("claude-oauth", ProviderProxyMode::kDirect);
  oauth_direct_off.enabled = false;
  const Case cases[] = {
      {"system gives the global", {proxied("p", ProviderProxyMode::kSystem)}, 0, "", kGlobal, kGlobal},
      {"system without a global", {proxied("p", ProviderProxyMode::kSystem)}, 0, "", std::nullopt, std::nullopt},
      {"custom with a URL", {proxied("p", ProviderProxyMode::kCustom, "  http://own:8080 ")}, 0, "", kGlobal,
       ProxyEnv{"http://own:8080", std::nullopt}},
      {"custom no-proxy cleaned", {proxied("p", ProviderProxyMode::kCustom, "http://own:8080", " a.lan ,, b.lan ")}, 0,
       "", kGlobal, ProxyEnv{"http://own:8080", "a.lan,b.lan"}},
      {"custom with only blanks in no-proxy", {proxied("p", ProviderProxyMode::kCustom, "http://own", " , ")}, 0, "",
       kGlobal, ProxyEnv{"http://own", std::nullopt}},
      {"custom whose URL is spaces", {proxied("p", ProviderProxyMode::kCustom, "   ")}, 0, "", kGlobal, kGlobal},
      {"direct ignores the global", {proxied("p", ProviderProxyMode::kDirect, "http://own")}, 0, "", kGlobal,
       std::nullopt},
      {"fallback row by id, even disabled",
       {proxied("x", ProviderProxyMode::kSystem), oauth_direct_off}, -1,
       "claude-oauth", kGlobal, std::nullopt},
      {"no chosen and no fallback row", {proxied("x", ProviderProxyMode::kDirect)}, -1, "claude-oauth", kGlobal,
       kGlobal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelProvider* chosen = c.chosen >= 0 ? &c.rows[c.chosen] : nullptr;
    EXPECT_EQ(provider_proxy_env(c.rows, chosen, c.fallback, c.global), c.want);
  }
}

TEST(ProviderProxy, TaskProviderNeedsAnEnabledRowWithAKey) {
  std::vector<ModelProvider> rows = {proxied("off", ProviderProxyMode::kDirect), proxied("nokey", ProviderProxyMode::kDirect),
                                     proxied("ok", ProviderProxyMode::kDirect)};
  rows[0].enabled = false;
  rows[1].api_key = "  ";
  EXPECT_EQ(task_provider_proxy_env(rows, "off", kGlobal), kGlobal);
  EXPECT_EQ(task_provider_proxy_env(rows, "nokey", kGlobal), kGlobal);
  EXPECT_EQ(task_provider_proxy_env(rows, "ok", kGlobal), std::nullopt);
  EXPECT_EQ(task_provider_proxy_env(rows, std::nullopt, kGlobal), kGlobal);
}

TEST(QoderContextWindow, TaskValueElseTheLoginRowsEntry) {
  ModelProvider q = provider_row("qoder-oauth");
  q.model_context_windows = {{"auto", 200000}, {"zero", 0}};
  std::vector<ModelProvider> rows = {provider_row("other"), q};
  EXPECT_EQ(qoder_context_window(uint64_t{64000}, rows, "auto"), uint64_t{64000});
  EXPECT_EQ(qoder_context_window(std::nullopt, rows, "auto"), uint64_t{200000});
  EXPECT_EQ(qoder_context_window(std::nullopt, rows, "lite"), std::nullopt);
  EXPECT_EQ(qoder_context_window(std::nullopt, rows, "zero"), std::nullopt);
  EXPECT_EQ(qoder_context_window(std::nullopt, std::vector<ModelProvider>{}, "auto"), std::nullopt);
}


TEST(SendHelpers, PlainTextAndFamilyNames) {
  std::vector<session::MessagePart> parts = {session::seg::Image{"image/png", "AAAA"}, session::seg::Text{"a"},
                                             session::seg::Text{"b"}};
  EXPECT_EQ(parts_plain_text(parts), "ab");
  EXPECT_EQ(parts_plain_text({}), "");
  EXPECT_EQ(qoder_effort_name(store::QoderEffort::kDefault), std::nullopt);
  EXPECT_EQ(qoder_effort_name(store::QoderEffort::kMax), "max");
  EXPECT_EQ(family_product(store::CliKind::kCodex), "Codex CLI");
  EXPECT_EQ(family_product(store::CliKind::kDsh), "DeepSeek Harness");
}

}  // namespace
}  // namespace tw::send
