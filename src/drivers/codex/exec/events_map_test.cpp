#include <fstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "drivers/codex/codex.h"

namespace tw::codex {
namespace {

namespace ev = session::ev;
using session::serialize_display_event;

std::vector<std::string> texts(const std::vector<DisplayEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(serialize_display_event(e));
  return out;
}

Json item_completed(std::string_view thread, Json item) {
  return Json{{"threadId", thread}, {"item", std::move(item)}};
}

TEST(CodexRouting, ClassifiesThreadsAndRegistersSubAgents) {
  const Json collab = {{"type", "collabAgentToolCall"}, {"id", "A"}, {"tool", "spawnAgent"},
                       {"receiverThreadIds", Json::array({"T2", "T3", 7})}};
  const Json message = {{"type", "agentMessage"}, {"id", "m"}, {"text", "hi"}};
  struct Case {
    std::string name;
    std::string method;
    Json params;
    std::optional<std::string> main;
    SubAgentThreads subs;
    std::vector<std::pair<std::string, std::string>> registrations;
    std::vector<std::string> main_events;
    std::vector<std::string> sub_events;
  };
  std::vector<Case> cases = {
      {"no thread id and no sub-agents: main", "error", {{"message", "boom"}}, "T1", {}, {},
       {R"({"kind":"system_note","text":"boom","level":"error"})"}, {}},
      {"no thread id while sub-agents run: dropped", "error", {{"message", "boom"}}, "T1", {{"T2", "A"}}, {}, {}, {}},
      {"main thread before its id is known", "thread/started", {{"thread", {{"id", "T1"}}}}, std::nullopt, {}, {},
       {R"({"kind":"init","session_id":"T1"})"}, {}},
      {"thread/started without an id", "thread/started", {{"thread", Json::object()}}, std::nullopt, {}, {},
       {R"({"kind":"init","session_id":""})"}, {}},
      {"collab call on the main thread registers string receivers", "item/completed", item_completed("T1", collab),
       "T1", {}, {{"T2", "A"}, {"T3", "A"}}, {}, {}},
      {"collab call with a non-string id registers nothing", "item/completed",
       item_completed("T1", Json{{"type", "collabAgentToolCall"}, {"id", 5}, {"receiverThreadIds", {"T9"}}}), "T1", {}, {},
       {}, {}},
      {"a sub-agent's own sub-agents belong to the top call", "item/completed",
       item_completed("T2", Json{{"type", "collabAgentToolCall"}, {"id", "B"}, {"receiverThreadIds", {"T4"}}}), "T1",
       {{"T2", "A"}}, {{"T4", "A"}}, {}, {}},
      {"foreign thread registers nothing", "item/completed", item_completed("T8", collab), "T1", {{"T2", "A"}}, {}, {}, {}},
      {"sub-agent delta is not shown", "item/agentMessage/delta", {{"threadId", "T2"}, {"delta", "x"}}, "T1",
       {{"T2", "A"}}, {}, {}, {}},
      {"sub-agent message marked with its parent", "item/completed", item_completed("T2", message), "T1", {{"T2", "A"}}, {},
       {}, {R"({"kind":"assistant_text","text":"hi","parentToolUseId":"A"})"}},
      {"sub-agent failed turn ends the parent call", "turn/completed",
       {{"threadId", "T2"}, {"turn", {{"status", "failed"}}}}, "T1", {{"T2", "A"}}, {}, {},
       {R"({"kind":"tool_result","tool_use_id":"A","content":"","is_error":true})"}},
      {"sub-agent token usage is not shown", "thread/tokenUsage/updated",
       {{"threadId", "T2"}, {"tokenUsage", {{"last", {{"inputTokens", 1}}}}}}, "T1", {{"T2", "A"}}, {}, {}, {}},
      {"unregistered thread while others run: dropped", "item/completed", item_completed("T5", message), "T1",
       {{"T2", "A"}}, {}, {}, {}},
      {"other thread with no sub-agents known: dropped", "item/completed", item_completed("T5", message), "T1", {}, {},
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = route_codex_thread_event(c.method, c.params, c.main, c.subs);
    EXPECT_EQ(r.registrations, c.registrations);
    EXPECT_EQ(texts(r.main_events), c.main_events);
    EXPECT_EQ(texts(r.sub_agent_events), c.sub_events);
  }
}

TEST(CodexRouting, MainCollabCallIsAlsoMapped) {
  Json item = {{"type", "collabAgentToolCall"}, {"id", "A"}, {"tool", "spawnAgent"}, {"prompt", "P"},
               {"receiverThreadIds", {"T2"}}};
  auto started = route_codex_thread_event("item/started", item_completed("T1", item), "T1", {});
  EXPECT_EQ(texts(started.main_events),
            (std::vector<std::string>{R"({"kind":"tool_use","tool_use_id":"A","name":"spawnAgent","input":{"prompt":"P"}})"}));
  EXPECT_TRUE(started.registrations.empty());  // only the completed call registers
}

TEST(CodexNotifications, MapsEachMethod) {
  struct Case {
    std::string method;
    Json params;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"warning", {{"message", "careful"}}, {R"({"kind":"system_note","text":"careful"})"}},
      {"error", Json::object(), {R"({"kind":"system_note","text":"","level":"error"})"}},
      {"turn/completed", {{"turn", {{"status", "completed"}}}}, {R"({"kind":"result","is_error":false})"}},
      {"turn/completed", {{"turn", {{"status", "failed"}}}}, {R"({"kind":"result","is_error":true})"}},
      {"turn/completed", Json::object(), {R"({"kind":"result","is_error":false})"}},
      {"item/agentMessage/delta", {{"delta", "A"}}, {R"({"kind":"assistant_delta","text":"A"})"}},
      {"item/agentMessage/delta", {{"delta", 3}}, {R"({"kind":"assistant_delta","text":""})"}},
      {"item/reasoning/textDelta", {{"delta", "r"}}, {R"({"kind":"thinking_delta","text":"r"})"}},
      {"item/reasoning/summaryTextDelta", {{"delta", "s"}}, {R"({"kind":"thinking_delta","text":"s"})"}},
      {"thread/tokenUsage/updated",
       {{"tokenUsage", {{"last", {{"inputTokens", 1200}, {"cachedInputTokens", 800}, {"outputTokens", 50}}}}}},
       {R"({"kind":"usage","usage":{"input_tokens":1200,"cache_creation_input_tokens":0,"cache_read_input_tokens":800,"output_tokens":50}})"}},
      {"thread/tokenUsage/updated",
       {{"tokenUsage", {{"last", {{"inputTokens", -1}, {"cachedInputTokens", 1.5}, {"outputTokens", "9"}}}}}},
       {R"({"kind":"usage","usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0}})"}},
      {"thread/tokenUsage/updated", {{"tokenUsage", {{"total", Json::object()}}}}, {}},
      {"item/started", Json::object(), {}},
      {"turn/started", {{"turn", Json::object()}}, {}},
      {"Warning", {{"message", "case matters"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    EXPECT_EQ(texts(map_codex_notification(c.method, c.params)), c.want);
  }
}

// What the pinned Codex app-server printed for a turn whose provider refused the key, and
// one whose provider failed: each reconnection a retry with its count, status and reason
// (the chat keeps one note counting them), then the error once, then the failed turn.
TEST(CodexNotifications, RecordedProviderFailures) {
  struct Case {
    const char* capture;
    std::optional<uint64_t> status;
    std::string error;
  } cases[] = {
      {"app_server_error_401_0.177.3.jsonl", 401,
       "unexpected status 401 Unauthorized: Incorrect API key provided, url: http://127.0.0.1:45339/v1/responses"},
      // A 500 reconnection names no status: Codex keeps it as "httpStatusCode": null.
      {"app_server_error_500_0.177.3.jsonl", std::nullopt,
       "We\u2019re currently experiencing high demand, which may cause temporary errors."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.capture);
    std::ifstream in(std::string(TW_SOURCE_DIR) + "/src/drivers/codex/testdata/" + c.capture);
    ASSERT_TRUE(in);
    std::optional<std::string> main;
    std::vector<ev::ApiRetry> retries;
    std::vector<ev::SystemNote> notes;
    std::vector<bool> results;
    std::string line;
    while (std::getline(in, line)) {
      Json msg = Json::parse(line);
      if (!msg.contains("method") || msg.contains("id")) continue;
      auto r = route_codex_thread_event(msg["method"].get<std::string>(), msg.value("params", Json()), main, {});
      for (auto& e : r.main_events) {
        if (auto* init = std::get_if<ev::Init>(&e)) main = init->session_id;
        if (auto* n = std::get_if<ev::SystemNote>(&e)) notes.push_back(*n);
        if (auto* a = std::get_if<ev::ApiRetry>(&e)) retries.push_back(*a);
        if (auto* res = std::get_if<ev::Result>(&e)) results.push_back(res->is_error);
      }
    }
    std::string error = Json::parse("\"" + c.error + "\"").get<std::string>();
    ASSERT_EQ(retries.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(retries[i].attempt, i + 1);
      EXPECT_EQ(retries[i].max_retries, 5u);
      EXPECT_EQ(retries[i].error_status, c.status);
      EXPECT_EQ(retries[i].error, error);
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, error);
    EXPECT_EQ(notes[0].level, "error");
    EXPECT_EQ(results, std::vector<bool>{true});
  }
}

TEST(CodexNotifications, ARepeatedWarningIsShownOnce) {
  const std::string metadata =
      "Model metadata for `m` not found. Defaulting to fallback metadata; this can degrade performance and cause issues.";
  std::set<std::string> shown;
  struct Step {
    const char* method;
    std::string message;
    bool shown;
  } steps[] = {
      {"warning", metadata, true}, {"turn/completed", "", true},   {"warning", metadata, false},
      {"warning", "careful", true}, {"error", metadata, true},     {"warning", metadata, false},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.message);
    EXPECT_EQ(first_showing(s.method, Json{{"message", s.message}}, shown), s.shown);
  }
}

// The notifications the pinned Codex app-server printed for four turns (a greeting, a
// shell command, a file read with sed, a patch), routed as the reader routes them.
TEST(CodexNotifications, RecordedAppServerStream) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/src/drivers/codex/testdata/app_server_turns.jsonl");
  ASSERT_TRUE(in);
  std::optional<std::string> main;
  std::vector<std::string> kinds;
  std::vector<DisplayEvent> all;
  std::string line;
  while (std::getline(in, line)) {
    Json msg = Json::parse(line);
    if (!msg.contains("method") || msg.contains("id")) continue;
    auto r = route_codex_thread_event(msg["method"].get<std::string>(), msg.value("params", Json()), main, {});
    for (auto& e : r.main_events) {
      if (auto* init = std::get_if<ev::Init>(&e)) main = init->session_id;
      all.push_back(e);
    }
  }
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(*main, "01a286dc-283e-7581-8078-cf2d40bade74");
  size_t results = 0, usages = 0;
  const ev::ToolResult* read_result = nullptr;
  const ev::ToolUse* read_use = nullptr;
  std::vector<std::string> edit_ids;
  for (const auto& e : all) {
    if (std::holds_alternative<ev::Result>(e)) ++results;
    if (std::holds_alternative<ev::UsageReport>(e)) ++usages;
    if (auto* u = std::get_if<ev::ToolUse>(&e)) {
      if (u->tool_use_id == "call_10") read_use = u;
      if (u->name == "apply_patch") edit_ids.push_back(u->tool_use_id);
    }
    if (auto* r = std::get_if<ev::ToolResult>(&e); r && r->tool_use_id == "call_10") read_result = r;
  }
  EXPECT_EQ(results, 4u);
  EXPECT_EQ(usages, 7u);
  ASSERT_NE(read_use, nullptr);
  EXPECT_EQ(read_use->name, "shell");
  EXPECT_EQ(read_use->input->value("file_path", ""), "notes.txt");
  EXPECT_EQ(read_use->input->value("offset", 0), 1);
  EXPECT_EQ(read_use->input->value("limit", 9), 1);
  ASSERT_NE(read_result, nullptr);
  EXPECT_EQ(read_result->content, "     1\tline one\n     2\tline two");
  EXPECT_FALSE(read_result->is_error);
  EXPECT_EQ(edit_ids, (std::vector<std::string>{"call_15:f0:h0", "call_15:f1:h0"}));
}

}  // namespace
}  // namespace tw::codex
