// Hermes' profile on the ACP driver: what of a launch decides whether a live agent still
// fits, how it is started, the proxy of its models, its tool cards and the usage its
// prompt results carry.
#include <gtest/gtest.h>

#include "drivers/hermes/hermes.h"
#include "drivers/acp/profile_test_util.h"

namespace tw::hermes {
namespace {

using acp::testing::CardCase;
using acp::testing::expect_cards;
using acp::testing::proxied;

TEST(HermesProfile, ModelKeyAndStart) {
  struct Case {
    const char* name;
    std::optional<std::string> model, thinking;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no model", std::nullopt, "high", std::nullopt},
      {"trimmed, thinking ignored", "  or/gpt \xE3\x80\x80", "ignored", "or/gpt"},
      {"blank", " \t", std::nullopt, std::nullopt},
  };
  auto profile = hermes_profile();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profile->model_key(c.model, c.thinking), c.want);
  }
  EXPECT_EQ(profile->spawn_args, (std::vector<std::string>{"acp", "--accept-hooks"}));
  EXPECT_FALSE(profile->thinking) << "Hermes has no thinking level to restart for";
}

TEST(HermesProfile, ProxyOfTheModelsProvider) {
  const std::vector<store::ModelProvider> rows = {proxied("or", "http://or:3"), proxied("other", "http://other:2")};
  const std::optional<send::ProxyEnv> global = send::ProxyEnv{"http://global:9", std::nullopt};
  struct Case {
    const char* name;
    std::optional<std::string> model;
    std::optional<std::string> want_url;
  };
  const Case cases[] = {
      {"provider before the slash", "or/gpt", "http://or:3"},
      {"own model: global", "gpt", "http://global:9"},
      {"no model: global", std::nullopt, "http://global:9"},
  };
  auto profile = hermes_profile();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = acp::acp_prompt_proxy_env(rows, *profile, c.model, global);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->url, c.want_url);
  }
}

TEST(HermesProfile, ToolCardsAndPromptUsage) {
  expect_cards(*hermes_profile(), {
      {"a read keeps its path",
       {R"({"sessionUpdate":"tool_call","toolCallId":"r","title":"Read","rawInput":{"path":"/a"}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"r","status":"in_progress","rawInput":{"path":"/a"}})"},
       {R"({"input":{"path":"/a"},"kind":"tool_use","name":"Read","tool_use_id":"r"})"}},
  });
  // The usage of a turn is the one its prompt result carries.
  auto profile = hermes_profile();
  auto cell = std::make_shared<acp::PromptIdCell>();
  cell->id = 4;
  acp::AcpRouterState s(cell, *profile);
  acp::route_acp_message(s, R"({"id":4,"result":{"stopReason":"end_turn","usage":{"inputTokens":1,"cachedReadTokens":2,"outputTokens":3}}})");
  ASSERT_TRUE(s.last_prompt_usage);
  EXPECT_EQ(s.last_prompt_usage->output_tokens, 3u);
  EXPECT_EQ(s.last_prompt_usage->cache_read_input_tokens, 2u);
}

}  // namespace
}  // namespace tw::hermes
