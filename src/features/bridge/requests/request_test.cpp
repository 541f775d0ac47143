#include "features/bridge/requests/request.h"

#include <gtest/gtest.h>

#include <random>

namespace tw::bridge {
namespace {

TEST(BridgeRequest, AcceptsAndRefusesAsTheWireAllows) {
  struct Case {
    std::string text;
    int kind;  // index of the kind, -1 for a refusal
  } cases[] = {
      {R"({"t":"list_workspaces","request_id":"r"})", 1},
      {R"({"t":"list_workspaces","request_id":"r","x":[1,{"y":null}]})", 1},
      {R"({"request_id":"r","t":"list_workspaces"})", 1},
      {R"({"t":"list_workspaces","request_id":"r"})"
       "\n",
       1},
      {R"({"t":"list_workspaces","request_id":"r"}{})", -1},
      {R"({"t":"List_workspaces","request_id":"r"})", -1},
      {R"({"request_id":"r"})", -1},
      {R"({"t":"list_workspaces","t":"list_workspaces","request_id":"r"})", -1},
      {R"({"t":7,"request_id":"r"})", -1},
      {R"(["list_workspaces","r"])", -1},
      {R"({"t":"open_task","request_id":"r","task_id":1})", -1},
      {R"({"t":"open_task","request_id":"r","task_id":1,"limit":50})", 3},
      {R"({"t":"open_task","request_id":"r","task_id":1,"limit":50,"before_ord":null})", 3},
      {R"({"t":"open_task","request_id":"r","task_id":"1","limit":50})", -1},
      {R"({"t":"open_task","request_id":"r","task_id":7.0,"limit":50})", -1},
      {R"({"t":"open_task","request_id":"r","task_id":-9223372036854775808,"limit":50})", 3},
      {R"({"t":"open_task","request_id":"r","task_id":9223372036854775808,"limit":50})", -1},
      {R"({"t":"open_task","request_id":"r","task_id":1,"limit":50,"before_ord":-1})", -1},
      {R"({"t":"search_files","request_id":"r","workspace_id":1,"query":"q","limit":4294967295})", 6},
      {R"({"t":"search_files","request_id":"r","workspace_id":1,"query":"q","limit":4294967296})", -1},
      {R"({"t":"search_files","request_id":"r","workspace_id":1,"query":"q","limit":-1})", -1},
      {R"({"t":"user_text","text":"hi"})", 0},
      {R"({"t":"user_text","text":"hi","parts":null})", -1},
      {R"({"t":"user_text","text":"hi","parts":[]})", 0},
      {R"({"t":"user_text","text":"hi","parts":[{"kind":"text","text":"a"}],"segments":[{"kind":"cmd","name":"x"}]})", 0},
      {R"({"t":"user_text","text":"hi","parts":[{"kind":"cmd","name":"x"}]})", -1},
      {R"({"t":"user_text","text":"hi","parts":[{"kind":"text","text":"a","text":"b"}]})", -1},
      {R"({"t":"user_text","text":null})", -1},
      {R"({"t":"respond_permission","request_id":"r","task_id":1,"control_id":"c","behavior":"allow","plan_next_mode":"plan"})", 11},
      {R"({"t":"respond_permission","request_id":"r","task_id":1,"control_id":"c","behavior":"allow","plan_next_mode":{"plan":null}})", 11},
      {R"({"t":"respond_permission","request_id":"r","task_id":1,"control_id":"c","behavior":"allow","plan_next_mode":"Plan"})", -1},
      {R"({"t":"respond_permission","request_id":"r","task_id":1,"control_id":"c","behavior":"allow","plan_next_mode":{"plan":1}})", -1},
      {R"({"t":"respond_permission","request_id":"r","task_id":1,"control_id":"c","behavior":"allow","plan_next_mode":null})", 11},
      {R"({"t":"close_task","task_id":1})", 4},
      {R"({"t":"close_task","task_id":1,"task_id":2})", -1},
      {R"({"t":"interrupt_task","task_id":1})", 12},
      {R"({"t":"update_task_config","request_id":"r","task_id":1,"patch":null})", 7},
      {R"({"t":"update_task_config","request_id":"r","task_id":1})", -1},
      {R"({"t":"answer_question","request_id":"r","task_id":1,"control_id":"c","questions":[],"answers":{"a":1}})", 9},
      {R"({"t":"discuss_question","request_id":"r","task_id":1,"control_id":"c","questions":[],"selected":0})", 10},
      {R"({"t":"list_commands","request_id":"r","workspace_id":1,"cli_kind":"anything"})", 5},
      {R"({"t":"list_task_config_options","request_id":"r"})", 8},
      {R"({"t":"read_workflow_agent_transcript","request_id":"r","task_id":1,"agent_id":"a"})", 13},
      {std::string(129, '[') + std::string(129, ']'), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_bridge_request(c.text);
    if (c.kind < 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(static_cast<int>(r->index()), c.kind);
    }
  }
}

TEST(BridgeRequest, FieldsAndDefaults) {
  auto u = parse_bridge_request(R"({"t":"user_text","text":"hi"})");
  const auto& t = std::get<req::UserText>(*u);
  EXPECT_EQ(t.text, "hi");
  EXPECT_FALSE(t.task_id || t.workspace_id || t.client_ref || t.config);
  EXPECT_TRUE(t.parts.empty() && t.segments.empty());
  EXPECT_FALSE(reply_id_of(*u));

  auto o = parse_bridge_request(R"({"t":"open_task","request_id":"r9","task_id":3,"limit":20,"before_ord":70})");
  const auto& ot = std::get<req::OpenTask>(*o);
  EXPECT_EQ(ot.before_ord, 70u);
  EXPECT_EQ(ot.limit, 20u);
  EXPECT_EQ(reply_id_of(*o), "r9");

  auto p = parse_bridge_request(
      R"({"t":"respond_permission","request_id":"r","task_id":1,"control_id":"c","behavior":"deny","plan_next_mode":{"acceptEdits":null},"message":null})");
  const auto& rp = std::get<req::RespondPermission>(*p);
  EXPECT_EQ(rp.plan_next_mode, store::PermissionMode::kAcceptEdits);
  EXPECT_FALSE(rp.message);

  auto c = parse_bridge_request(R"({"t":"user_text","text":"x","client_ref":"c1","config":{"b":1,"a":2}})");
  EXPECT_EQ(reply_id_of(*c), "c1");
  EXPECT_EQ(std::get<req::UserText>(*c).config->dump(), R"({"a":2,"b":1})") << "held sorted";
}

// Mutations of valid requests must never crash or throw out of the reader.
TEST(BridgeRequest, SurvivesMangledInput) {
  std::vector<std::string> seeds = {
      R"({"t":"user_text","text":"hi","parts":[{"kind":"image","mime":"image/png","dataBase64":"AA=="}],"segments":[{"kind":"audio","absPath":"/a","name":"n","durationMs":1,"bytes":2,"transcript":"t"}]})",
      R"({"t":"respond_permission","request_id":"r","task_id":1,"control_id":"c","behavior":"allow","plan_next_mode":"plan"})",
      R"({"t":"search_files","request_id":"r","workspace_id":1,"query":"q","limit":4})"};
  std::mt19937 rng(52);
  const std::string alphabet = "{}[]\":,0123456789-.eE\\ntfu ";
  int read = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[i % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.erase(at, 1); break;
        default: s.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
      if (s.empty()) s = "{";
    }
    EXPECT_NO_THROW(read += parse_bridge_request(s).has_value());
  }
  EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace tw::bridge
