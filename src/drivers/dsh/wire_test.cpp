#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "drivers/dsh/dsh.h"

namespace tw::dsh {
namespace {

TEST(DshWire, Port) {
  struct Case { const char* line; std::optional<uint16_t> port; };
  for (const Case& c : {Case{"dsh web listening on http://127.0.0.1:51234/ (press ctrl-c)", 51234},
                        Case{"http://127.0.0.1:80", 80}, Case{"http://127.0.0.1:65535x", 65535},
                        Case{"http://127.0.0.1:65536", std::nullopt}, Case{"http://127.0.0.1:70000/", std::nullopt},
                        Case{"http://127.0.0.1:99999999999999999999", std::nullopt},
                        Case{"http://127.0.0.1:/", std::nullopt}, Case{"http://localhost:5000", std::nullopt},
                        Case{"https://127.0.0.1:5000", std::nullopt}, Case{"", std::nullopt},
                        Case{"a http://127.0.0.1:x then http://127.0.0.1:5000", std::nullopt},
                        Case{"http://127.0.0.1:00042", 42}}) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_dsh_port(c.line), c.port);
  }
}

TEST(DshWire, ModelSplit) {
  using P = std::pair<std::string, std::string>;
  struct Case { const char* in; std::optional<P> out; };
  for (const Case& c : {Case{"p/m", P{"p", "m"}}, Case{"p/m/x", P{"p", "m/x"}}, Case{"x", std::nullopt},
                        Case{"x/", std::nullopt}, Case{"/y", std::nullopt}, Case{"/", std::nullopt},
                        Case{"", std::nullopt}, Case{"深度/求索", P{"深度", "求索"}}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_dsh_model(c.in), c.out);
  }
}

TEST(DshWire, FramesAndReplies) {
  EXPECT_EQ(client_request_frame("tw-1", "host.describe", Json::object()).dump(),
            R"({"method":"host.describe","payload":{},"rpcId":"tw-1","type":"client-request"})");
  EXPECT_EQ(client_response_frame("r9", Json{{"a", 1}}).dump(),
            R"({"result":{"ok":true,"value":{"a":1}},"rpcId":"r9","type":"client-response"})");

  struct Case { const char* name; const char* body; bool ok; const char* value_or_error; };
  for (const Case& c : {
           Case{"value", R"({"result":{"ok":true,"value":{"version":"1"}}})", true, R"({"version":"1"})"},
           Case{"ok without value", R"({"type":"server-response","result":{"ok":true}})", true, "null"},
           Case{"ok as a text", R"({"result":{"ok":"true","value":1}})", false, "unknown: dsh RPC failed"},
           Case{"error with code and message", R"({"result":{"ok":false,"error":{"code":"E_NOSESSION","message":"no such session"}}})", false, "E_NOSESSION: no such session"},
           Case{"error members of other types", R"({"result":{"ok":false,"error":{"code":3,"message":null}}})", false, "unknown: dsh RPC failed"},
           Case{"ok missing", R"({"result":{"value":1}})", false, "unknown: dsh RPC failed"},
           Case{"no result", R"({"ok":true})", false, "server-response 缺 result"},
           Case{"not an object", R"([1])", false, "server-response 缺 result"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = read_server_response(Json::parse(c.body));
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value, Json::parse(c.value_or_error));
    } else {
      EXPECT_EQ(r.error, c.value_or_error);
    }
  }

  struct Req { const char* name; std::string text; bool read; };
  for (const Req& c : {
           Req{"server request", R"({"type":"server-request","rpcId":"r1","method":"event","payload":{"type":"x"}})", true},
           Req{"without payload", R"({"type":"server-request","rpcId":"r1","method":"event"})", true},
           Req{"client request", R"({"type":"client-request","rpcId":"r1","method":"event"})", false},
           Req{"numeric rpc id", R"({"type":"server-request","rpcId":1,"method":"event"})", false},
           Req{"no rpc id", R"({"type":"server-request","method":"event"})", false},
           Req{"no method", R"({"type":"server-request","rpcId":"r"})", false},
           Req{"not JSON", "not json", false},
           Req{"cut", R"({"type":"server-request","rpcId":"r1","meth)", false},
           Req{"empty", "", false},
       }) {
    SCOPED_TRACE(c.name);
    auto r = read_server_request(c.text);
    EXPECT_EQ(r.has_value(), c.read);
    if (r) {
      EXPECT_EQ(r->rpc_id, "r1");
      EXPECT_EQ(r->method, "event");
    }
  }
  EXPECT_TRUE(read_server_request(R"({"type":"server-request","rpcId":"r","method":"m"})")
                  ->payload->is_null());
}

TEST(DshWire, RpcIdsAreUniqueAcrossThreads) {
  std::vector<std::string> ids(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) ids[t * 1000 + i] = next_dsh_rpc_id();
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  for (const auto& id : ids) EXPECT_EQ(id.rfind("tw-", 0), 0u);
}

TEST(DshWire, ReconnectBackOff) {
  std::vector<int64_t> steps;
  auto d = kDshFirstReconnectDelay;
  for (int i = 0; i < 7; ++i) {
    steps.push_back(d.count());
    d = next_dsh_reconnect_delay(d);
  }
  EXPECT_EQ(steps, (std::vector<int64_t>{2, 4, 8, 16, 30, 30, 30}));
}

TEST(DshWire, ProviderNames) {
  struct Case { const char* id; const char* slug; const char* env; };
  for (const Case& c : {
           Case{"deepseek", "tw-deepseek", "TARNWHEEL_DEEPSEEK_API_KEY"},
           Case{"My Provider!", "tw-my-provider", "TARNWHEEL_MY_PROVIDER__API_KEY"},
           Case{"a--b..c", "tw-a-b-c", "TARNWHEEL_A__B__C_API_KEY"},
           Case{"深度", "tw-provider", "TARNWHEEL____API_KEY"},
           Case{"", "tw-provider", "TARNWHEEL__API_KEY"},
           Case{"--x--", "tw-x", "TARNWHEEL___X___API_KEY"},
           Case{"\u212a1", "tw-k1", "TARNWHEEL__1_API_KEY"},  // Kelvin sign: lower case k, upper case itself
           Case{"straße", "tw-stra-e", "TARNWHEEL_STRASSE_API_KEY"},
           Case{"Ｄeep", "tw-eep", "TARNWHEEL__EEP_API_KEY"},  // full-width letter is no ASCII letter
           Case{"openai-compat 2", "tw-openai-compat-2", "TARNWHEEL_OPENAI_COMPAT_2_API_KEY"},
       }) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(dsh_provider_slug(c.id), c.slug);
    EXPECT_EQ(dsh_api_key_env(c.id), c.env);
  }
}

TEST(DshWire, ProviderEntry) {
  store::ModelProvider p;
  p.id = "deepseek";
  p.name = "DeepSeek 官方";
  p.enabled = true;
  p.api_key = "  sk-1 ";
  p.models = {"m1", "m2"};
  p.openai_base_url = " https://o.example/v1 ";
  p.responses_base_url = "   ";
  p.anthropic_base_url = "https://a.example";
  EXPECT_EQ(dsh_provider_entry(p), Json::parse(R"({"api":"openai-completions","baseURL":"https://o.example/v1",
      "apiKeyEnv":"TARNWHEEL_DEEPSEEK_API_KEY","displayName":"DeepSeek 官方",
      "models":[{"id":"m1","name":"m1"},{"id":"m2","name":"m2"}]})"));
  EXPECT_EQ(dsh_trimmed_key(p), "sk-1");
  p.responses_base_url = "https://r.example";
  EXPECT_EQ((*dsh_provider_entry(p))["api"], "openai-responses");

  struct Case { const char* name; std::function<void(store::ModelProvider&)> change; };
  for (const Case& c : {Case{"disabled", [](auto& q) { q.enabled = false; }},
                        Case{"blank key", [](auto& q) { q.api_key = " \t"; }},
                        Case{"no models", [](auto& q) { q.models.clear(); }},
                        Case{"no URL", [](auto& q) { q.responses_base_url = q.openai_base_url = q.anthropic_base_url = " "; }}}) {
    SCOPED_TRACE(c.name);
    auto q = p;
    c.change(q);
    EXPECT_FALSE(dsh_provider_entry(q));
  }
}

TEST(DshWire, PromptContent) {
  std::vector<session::MessagePart> parts = {session::seg::Text{"look"}, session::seg::Image{"image/png", "AAAA"},
                                             session::seg::Text{""}};
  EXPECT_EQ(dsh_prompt_content(parts), Json::parse(R"([{"type":"text","text":"look"},
      {"type":"image","mediaType":"image/png","data":"AAAA"},{"type":"text","text":""}])"));
  EXPECT_EQ(dsh_prompt_content({}), Json::array());
}

}  // namespace
}  // namespace tw::dsh
