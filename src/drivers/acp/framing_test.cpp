#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "drivers/acp/acp.h"
#include "drivers/acp/siphash.h"

namespace tw::acp {
namespace {

TEST(AcpFraming, WritersGiveExactBytes) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"request", acp_request_line(1, "initialize", Json{{"protocolVersion", 1}}),
       "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":1}}\n"},
      {"prompt before sessionId",
       acp_request_line(3, "session/prompt", Json{{"sessionId", "s"}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}}),
       "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"session/prompt\",\"params\":{\"prompt\":[{\"text\":\"hi\",\"type\":"
       "\"text\"}],\"sessionId\":\"s\"}}\n"},
      {"null params", acp_request_line(18446744073709551615ull, "x", nullptr),
       "{\"id\":18446744073709551615,\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":null}\n"},
      {"notification", acp_notification_line("session/cancel", Json{{"sessionId", "s"}}),
       "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s\"}}\n"},
      {"error response", acp_error_response_line(9, -32601, "not implemented"),
       "{\"error\":{\"code\":-32601,\"message\":\"not implemented\"},\"id\":9,\"jsonrpc\":\"2.0\"}\n"},
      {"response", acp_response_line(12, acp_selected_outcome("allow_once")),
       "{\"id\":12,\"jsonrpc\":\"2.0\",\"result\":{\"outcome\":{\"optionId\":\"allow_once\",\"outcome\":\"selected\"}}}\n"},
      {"escapes and unicode kept", acp_notification_line("m", Json{{"t", "a\"b\\c\n\x01 中"}}),
       "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"t\":\"a\\\"b\\\\c\\n\\u0001 中\"}}\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.want);
  }
}

TEST(AcpFraming, ParseTable) {
  enum Kind { kNone, kRequest, kResponse, kNotification };
  struct Case {
    const char* name;
    std::string line;
    Kind kind;
    uint64_t id = 0;
    std::string method = {};
    bool has_result = false;
    std::optional<std::string> error = std::nullopt;
  };
  const Case cases[] = {
      {"request", R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{}})", kRequest, 7,
       "session/request_permission"},
      {"notification", R"({"jsonrpc":"2.0","method":"session/update","params":{}})", kNotification, 0, "session/update"},
      {"string id is a notification", R"({"id":"a1","method":"session/update"})", kNotification, 0, "session/update"},
      {"null result present", R"({"jsonrpc":"2.0","id":4,"result":null})", kResponse, 4, "", true},
      {"neither result nor error", R"({"id":4})", kResponse, 4, "", false},
      {"error null is unknown", R"({"id":4,"result":{},"error":null})", kResponse, 4, "", true, "unknown"},
      {"error message", R"({"id":5,"error":{"code":-1,"message":"boom"}})", kResponse, 5, "", false, "boom"},
      {"negative id", R"({"id":-1,"result":{}})", kNone},
      {"fractional id", R"({"id":1.5,"result":{}})", kNone},
      {"array", "[1,2]", kNone},
      {"empty", "", kNone},
      {"blank", "  \t ", kNone},
      {"not json", "hello {", kNone},
      {"crlf", "{\"id\":2,\"result\":{}}\r\n", kResponse, 2, "", true},
      {"ideographic space around", "\xE3\x80\x80{\"id\":2,\"result\":1}\xE3\x80\x80", kResponse, 2, "", true},
      {"invalid utf-8 in a text", "{\"method\":\"session/update\",\"params\":{\"t\":\"\xff\xfe\"}}", kNotification, 0,
       "session/update"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_acp_message(c.line);
    switch (c.kind) {
      case kNone:
        EXPECT_FALSE(m);
        break;
      case kRequest: {
        ASSERT_TRUE(m && std::holds_alternative<msg::Request>(*m));
        auto& r = std::get<msg::Request>(*m);
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.method, c.method);
        break;
      }
      case kNotification:
        ASSERT_TRUE(m && std::holds_alternative<msg::Notification>(*m));
        EXPECT_EQ(std::get<msg::Notification>(*m).method, c.method);
        break;
      case kResponse: {
        ASSERT_TRUE(m && std::holds_alternative<msg::Response>(*m));
        auto& r = std::get<msg::Response>(*m);
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.result.has_value(), c.has_result);
        EXPECT_EQ(r.error, c.error);
        break;
      }
    }
  }
}

TEST(AcpFraming, InvalidUtf8IsReplacedNotDropped) {
  auto m = parse_acp_message("{\"method\":\"m\",\"params\":{\"t\":\"a\xff" "b\"}}");
  ASSERT_TRUE(m);
  EXPECT_EQ((*std::get<msg::Notification>(*m).params)["t"],
            "a\xEF\xBF\xBD"
            "b");
}

TEST(AcpOptions, PickByKindNeverWider) {
  Json by_kind = Json::parse(R"([{"optionId":"a1","kind":"allow_always"},{"optionId":"a2","kind":"allow_once"},
                               {"optionId":"r1","kind":"reject_always"},{"optionId":"r2","kind":"reject_once"}])");
  // What claude-code-acp 0.16.2 offers: ids that are not kinds.
  Json acp = Json::parse(R"([{"optionId":"allow_always","kind":"allow_always","name":"Always Allow"},
                              {"optionId":"allow","kind":"allow_once","name":"Allow"},
                              {"optionId":"reject","kind":"reject_once","name":"Reject"}])");
  Json only_always = Json::parse(R"([{"optionId":"aa","kind":"allow_always"},{"optionId":"r","kind":"reject_once"}])");
  Json only_allow = Json::parse(R"([{"optionId":"a","kind":"allow_once"}])");
  // An older agent's options without kinds: matched by id.
  Json no_kinds = Json::parse(R"([{"optionId":"allow_session"},{"optionId":"allow_once"},{"optionId":"deny_x"}])");
  Json no_ids = Json::parse(R"([{"kind":"allow_once"},{"optionId":"a9","kind":"allow_always"},7])");
  struct Case {
    const char* name;
    std::optional<Json> options;
    const char* behavior;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"allow takes allow_once", by_kind, "allow", "a2"},
      {"allow_always", by_kind, "allow_always", "a1"},
      {"deny takes reject_once", by_kind, "deny", "r2"},
      {"other text denies", by_kind, "yes please", "r2"},
      {"acp allow is the one-time option", acp, "allow", "allow"},
      {"acp deny", acp, "deny", "reject"},
      {"acp allow_always", acp, "allow_always", "allow_always"},
      {"allow never widens to always", only_always, "allow", std::nullopt},
      {"always may narrow to once", only_allow, "allow_always", "a"},
      {"no reject offered: cancelled", only_allow, "deny", std::nullopt},
      {"no options", std::nullopt, "allow", std::nullopt},
      {"not an array", Json{{"kind", "allow_once"}}, "allow_always", std::nullopt},
      {"empty", Json::array(), "deny", std::nullopt},
      {"an option without id is skipped", no_ids, "allow", std::nullopt},
      {"older agent allow by id", no_kinds, "allow", "allow_once"},
      {"older agent allow_always falls to once, never a prefix", no_kinds, "allow_always", "allow_once"},
      {"older agent deny by prefix", no_kinds, "deny", "deny_x"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_acp_option(c.options, c.behavior), c.want);
  }
  EXPECT_EQ(acp_cancelled_outcome(), Json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
  EXPECT_TRUE(acp_options_contain(by_kind, "r2"));
  EXPECT_FALSE(acp_options_contain(by_kind, "R2"));
  EXPECT_FALSE(acp_options_contain(Json{{"optionId", "r2"}}, "r2"));
  EXPECT_FALSE(acp_options_contain(std::nullopt, "r2"));
}

TEST(AcpOptions, RequestIds) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {{"12", 12},  {"+12", 12}, {"", std::nullopt}, {"-1", std::nullopt}, {"1a", std::nullopt},
                        {" 1", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", std::nullopt}, {"+", std::nullopt}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_acp_request_id(c.text), c.want);
  }
}

TEST(AcpLaunch, Fingerprint) {
  AcpLaunchFingerprint a{"/w", "/bin/agent", "m", "p", "builtin:", std::nullopt, std::nullopt};
  auto b = a;
  EXPECT_EQ(a, b);
  b.no_proxy = "";
  EXPECT_NE(a, b) << "absent equals absent only";
  EXPECT_EQ(split_provider_model(std::string("or/a/b")), std::make_pair(std::string("or"), std::string("a/b")));
  EXPECT_FALSE(split_provider_model(std::string("plain")));
}

TEST(AcpLaunch, SessionIdOfResult) {
  AcpProfile profile;
  profile.label = "Agent";
  profile.process_word = "agent";
  struct Case {
    const char* name;
    const char* result;
    std::optional<std::string> want;
    std::string error = {};
  };
  const Case cases[] = {
      {"sessionId", R"({"sessionId":"s1","id":"x"})", "s1"},
      {"id when sessionId missing", R"({"id":"s2"})", "s2"},
      {"non-text sessionId skipped", R"({"sessionId":5,"session_id":"s3"})", "s3"},
      {"empty sessionId stops the search", R"({"sessionId":"","id":"s4"})", std::nullopt,
       "agent 握手未返回 sessionId(source=session/new)"},
      {"error member", R"({"error":"quota"})", std::nullopt, "agent session/new 返回错误: quota"},
      {"message member", R"({"message":"later"})", std::nullopt, "agent session/new 返回消息: later"},
      {"null", "null", std::nullopt, "agent 握手未返回 sessionId(source=session/new)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      EXPECT_EQ(acp_session_id_of(Json::parse(c.result), "session/new", profile), *c.want);
    } else {
      try {
        acp_session_id_of(Json::parse(c.result), "session/new", profile);
        ADD_FAILURE() << "no error";
      } catch (const AppError& e) {
        EXPECT_EQ(e.text(), c.error);
      }
    }
  }
  EXPECT_EQ(redact_session_ids(Json::parse(R"({"a":[{"sessionId":"x"}],"sessionId":{"k":1}})")),
            Json::parse(R"({"a":[{"sessionId":"[redacted]"}],"sessionId":"[redacted]"})"));
}

TEST(AcpConfig, ChoiceTest) {
  Json opts = Json::parse(R"([{"id":"mode","currentValue":"plan","options":[{"value":"plan"}]},
                              {"id":"mode","currentValue":"default","options":[{"value":"default"}]},
                              {"id":"model","currentValue":5,"options":[{"value":"by_kind-code/k3"},{"value":7}]},
                              {"id":"model","currentValue":"x"},
                              "junk"])");
  EXPECT_EQ(acp_config_current_value(opts, "mode"), "plan");
  EXPECT_EQ(acp_config_current_value(opts, "model"), std::nullopt);
  EXPECT_EQ(acp_config_current_value(opts, "thinking"), std::nullopt);
  EXPECT_TRUE(acp_config_offers_value(opts, "mode", "default"));
  EXPECT_TRUE(acp_config_offers_value(opts, "model", "by_kind-code/k3"));
  EXPECT_FALSE(acp_config_offers_value(opts, "model", "7"));
  EXPECT_FALSE(acp_config_offers_value(Json::object(), "mode", "plan"));
  EXPECT_FALSE(acp_config_current_value(nullptr, "mode"));
}

// An agent that offers modes and models (claude-code-acp 0.16.2 offers no configOptions)
// has them set with session/set_mode and session/set_model; configOptions win where both
// name the option; an agent that says nothing of it gets session/set_config_option.
TEST(AcpConfig, EachOptionSetTheWayTheSessionOffersIt) {
  const Json modes_only = Json::parse(R"({"sessionId":"s","modes":{"currentModeId":"default","availableModes":
      [{"id":"default","name":"Default"},{"id":"plan","name":"Plan"}]},
      "models":{"currentModelId":"opus","availableModels":[{"modelId":"opus","name":"Opus"},{"modelId":"haiku"}]}})");
  const Json both = Json::parse(R"({"configOptions":[{"id":"mode","currentValue":"plan","options":[{"value":"plan"},{"value":"yolo"}]}],
      "modes":{"currentModeId":"default","availableModes":[{"id":"default"}]}})");
  const Json kinds = Json::parse(R"({"configOptions":[{"id":"mode","type":"boolean","currentValue":"x"}]})");
  struct Case {
    const char* name;
    Json result;
    const char* option;
    std::optional<std::vector<std::string>> offered;
    std::optional<std::string> current;
    const char* method;
    Json params;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"modes only: mode", modes_only, "mode", V{"default", "plan"}, "default", "session/set_mode",
       Json{{"sessionId", "S"}, {"modeId", "plan"}}},
      {"models only: model", modes_only, "model", V{"opus", "haiku"}, "opus", "session/set_model",
       Json{{"sessionId", "S"}, {"modelId", "plan"}}},
      {"neither says anything of thinking", modes_only, "thinking", std::nullopt, std::nullopt,
       "session/set_config_option", Json{{"sessionId", "S"}, {"configId", "thinking"}, {"value", "plan"}}},
      {"configOptions win", both, "mode", V{"plan", "yolo"}, "plan", "session/set_config_option",
       Json{{"sessionId", "S"}, {"configId", "mode"}, {"value", "plan"}}},
      {"an option without choices leaves them to the agent", kinds, "mode", std::nullopt, "x",
       "session/set_config_option", Json{{"sessionId", "S"}, {"configId", "mode"}, {"value", "plan"}}},
      {"nothing offered", Json::parse(R"({"sessionId":"s"})"), "mode", std::nullopt, std::nullopt,
       "session/set_config_option", Json{{"sessionId", "S"}, {"configId", "mode"}, {"value", "plan"}}},
      {"not an object", Json("x"), "model", std::nullopt, std::nullopt, "session/set_config_option",
       Json{{"sessionId", "S"}, {"configId", "model"}, {"value", "plan"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AcpSessionOffers offers = acp_session_offers(c.result);
    EXPECT_EQ(acp_offered_values(offers, c.option), c.offered);
    EXPECT_EQ(acp_offered_current(offers, c.option), c.current);
    auto [method, params] = acp_set_option_request(offers, "S", c.option, "plan");
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(params, c.params);
  }
  EXPECT_EQ(acp_not_offered_text("Agent", "mode", "yolo", V{"default", "plan"}),
            "Agent 不提供 mode=yolo(可选: default, plan)");
  EXPECT_EQ(acp_not_offered_text("Other Agent", "mode", "yolo", std::nullopt), "Other Agent 不提供 mode=yolo");
}

// The digest moves with what the named provider gives a launch, and only with that.
TEST(AcpLaunch, ProviderDigestFollowsTheNamedProvider) {
  store::ModelProvider p;
  p.id = "p1";
  p.name = "Fake";
  p.anthropic_base_url = "http://127.0.0.1:1";
  p.api_key = "sk-old";
  p.models = {"m"};
  store::ModelProvider other = p;
  other.id = "p2";
  std::vector<store::ModelProvider> rows = {p, other};
  const std::optional<std::string> named = std::string("p1");
  const std::string base = acp_provider_digest(rows, named);
  EXPECT_FALSE(base.empty());
  EXPECT_NE(acp_provider_digest(rows, std::string("p2")), base);
  EXPECT_EQ(acp_provider_digest(rows, std::nullopt), "") << "a model of the agent's own";

  struct Case {
    const char* name;
    std::function<void(std::vector<store::ModelProvider>&)> edit;
    bool changes;
  };
  const Case cases[] = {
      {"key", [](auto& r) { r[0].api_key = "sk-new"; }, true},
      {"Anthropic address", [](auto& r) { r[0].anthropic_base_url = "http://127.0.0.1:2"; }, true},
      {"Chat Completions address", [](auto& r) { r[0].openai_base_url = "http://127.0.0.1:3/v1"; }, true},
      {"key style", [](auto& r) { r[0].auth_style = store::AnthropicAuthStyle::kApiKey; }, true},
      {"context window", [](auto& r) { r[0].model_context_windows["m"] = 1024; }, true},
      {"proxy", [](auto& r) { r[0].proxy_mode = store::ProviderProxyMode::kDirect; }, true},
      {"removed", [](auto& r) { r.erase(r.begin()); }, true},
      {"name", [](auto& r) { r[0].name = "Renamed"; }, false},
      {"model list", [](auto& r) { r[0].models.push_back("m2"); }, false},
      {"another provider's key", [](auto& r) { r[1].api_key = "sk-other"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = rows;
    c.edit(edited);
    EXPECT_EQ(acp_provider_digest(edited, named) != base, c.changes);
  }
}

}  // namespace
}  // namespace tw::acp

namespace tw::acp {
namespace {

// Reference values: CPython's siphash13 with its secret zeroed (PYTHONHASHSEED=0).
TEST(SipHasher13, MatchesTheReferenceHoweverTheInputIsSplit) {
  struct Case {
    std::string input;
    uint64_t want;
  };
  for (const Case& c : {Case{"abc", 0xc03bc3a0042630f2ULL}, Case{"hello world, this is longer", 0xcfa8d92e81d367b9ULL}}) {
    SCOPED_TRACE(c.input);
    SipHasher13 whole;
    whole.update(c.input);
    EXPECT_EQ(whole.finish(), c.want);
    SipHasher13 pieces;
    for (char ch : c.input) pieces.update(std::string_view(&ch, 1));
    EXPECT_EQ(pieces.finish(), c.want);
  }
}

}  // namespace
}  // namespace tw::acp
