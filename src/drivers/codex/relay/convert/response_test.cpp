// The answer side of the relay: stream events, the whole answer, usage and the tool-call
// items.
#include <gtest/gtest.h>

#include "drivers/codex/relay/convert/convert.h"

namespace tw::codex::relay {
namespace {

struct Event {
  std::string type;
  Json data;
};

std::vector<Event> parse_events(const std::vector<std::string>& texts) {
  std::vector<Event> out;
  for (const auto& t : texts) {
    EXPECT_TRUE(t.starts_with("event: ")) << t;
    EXPECT_TRUE(t.ends_with("\n\n")) << t;
    auto nl = t.find('\n');
    Event e{t.substr(7, nl - 7), Json::parse(t.substr(nl + 7, t.size() - nl - 9))};
    EXPECT_EQ(t.substr(nl + 1, 6), "data: ");
    EXPECT_EQ(e.data["type"], e.type);
    out.push_back(std::move(e));
  }
  return out;
}

RelayToolMap map_of(const char* tools) {
  RelayToolMap map;
  codex_tools_to_chat_tools(Json::parse(tools), map);
  return map;
}

// Runs a whole stream: every payload, then the closing events.
std::vector<Event> run_stream(const std::vector<std::string>& payloads, RelayToolMap map = {},
                              Json request = Json::object()) {
  ChatStreamState s = new_chat_stream_state("resp_default", std::move(request), std::move(map));
  std::vector<std::string> texts;
  for (const auto& p : payloads) {
    auto ev = chat_chunk_to_responses_events(s, p);
    texts.insert(texts.end(), ev.begin(), ev.end());
  }
  auto fin = finish_responses_stream(s);
  texts.insert(texts.end(), fin.begin(), fin.end());
  auto events = parse_events(texts);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].data["sequence_number"], i + 1);
  return events;
}

std::vector<std::string> types_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type);
  return out;
}

std::string delta(const char* d, const char* id = "X", const char* finish = nullptr) {
  Json c{{"id", id}, {"choices", Json::array({Json{{"index", 0}, {"delta", Json::parse(d)}}})}};
  if (finish) c["choices"][0]["finish_reason"] = finish;
  return c.dump();
}

TEST(RelayStream, EventSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    const char* tools;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"text in two chunks",
       {delta(R"({"content":"A"})"), delta(R"({"content":"B"})", "X", "stop"), "[not json"},
       "[]",
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.content_part.added", "response.output_text.delta", "response.output_text.delta",
        "response.output_text.done", "response.content_part.done", "response.output_item.done",
        "response.completed"}},
      {"reasoning and text in one delta",
       {delta(R"({"reasoning_content":"R","content":"C"})")},
       "[]",
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
        "response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
        "response.output_item.done", "response.output_item.added", "response.content_part.added",
        "response.output_text.delta", "response.output_text.done", "response.content_part.done",
        "response.output_item.done", "response.completed"}},
      {"one function call without custom tools",
       {delta(
            R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"exec","arguments":""}}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})", "X", "tool_calls")},
       R"([{"type":"function","name":"exec"}])",
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.function_call_arguments.delta", "response.function_call_arguments.delta",
        "response.function_call_arguments.done", "response.output_item.done",
        "response.completed"}},
      {"no chunk at all", {}, "[]", {"response.completed"}},
      {"only garbage and a choiceless chunk",
       {"{}", R"({"error":{"message":"x"}})", "nope"},
       "[]",
       {"response.created", "response.in_progress", "response.completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = run_stream(c.payloads, map_of(c.tools));
    EXPECT_EQ(types_of(events), c.types);
  }
}

TEST(RelayStream, TextStreamMembers) {
  auto ev = run_stream(
      {delta(R"({"content":"A"})"), delta(R"({"content":"B"})", "ignored", "stop")}, {},
      Json{{"model", "gpt-5.4"}, {"instructions", nullptr}, {"metadata", nullptr}, {"input", "x"}});
  EXPECT_EQ(ev[0].data["response"],
            Json::parse(R"({"id":"X","object":"response","created_at":0,"status":"in_progress",
    "background":false,"error":null,"instructions":""})"));
  EXPECT_EQ(ev[1].data["response"],
            Json::parse(R"({"id":"X","object":"response","created_at":0,"status":"in_progress"})"));
  EXPECT_EQ(ev[2].data["item"]["id"], "msg_X_0");
  EXPECT_EQ(ev[2].data["output_index"], 0);
  // Members are written in byte order.
  EXPECT_EQ(
      ev[4].data.dump(),
      R"({"content_index":0,"delta":"A","item_id":"msg_X_0","logprobs":[],"output_index":0,"sequence_number":5,"type":"response.output_text.delta"})");
  EXPECT_EQ(ev[6].data["text"], "AB");
  const Json& done = ev.back().data["response"];
  EXPECT_EQ(
      done["output"],
      Json::parse(R"([{"id":"msg_X_0","type":"message","status":"completed","role":"assistant",
    "content":[{"type":"output_text","text":"AB","annotations":[],"logprobs":[]}]}])"));
  EXPECT_EQ(done["model"], "gpt-5.4");
  EXPECT_FALSE(done.contains("instructions"));
  EXPECT_TRUE(done.contains("metadata"));
  EXPECT_FALSE(done.contains("input"));
  EXPECT_EQ(done["usage"], Json::parse(R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"));
}

TEST(RelayStream, IdsIndexesAndEarlyEnd) {
  // First chunk without an id: the handler's id. Reasoning first: message at index 1.
  auto ev = run_stream(
      {Json{{"choices", Json::array({Json{{"delta", Json{{"reasoning_content", "r"}}}}})}}.dump(),
       delta(R"({"content":"t"})"),
       delta(R"({"tool_calls":[{"index":2,"id":"k","function":{"name":"f"}}]})")});
  EXPECT_EQ(ev[2].data["item"]["id"], "rs_resp_default_0");
  EXPECT_EQ(ev[8].data["item"]["id"], "msg_resp_default_1");
  EXPECT_EQ(ev[8].data["output_index"], 1);
  // Tool index 2 after a message and reasoning: output index 4.
  EXPECT_EQ(ev[14].type, "response.output_item.added");
  EXPECT_EQ(ev[14].data["output_index"], 4);
  // The stream ended without a finish reason: the closing events still come.
  auto types = types_of(ev);
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"response.function_call_arguments.done",
                                      "response.output_item.done", "response.completed"}));
  const Json& out = ev.back().data["response"]["output"];
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2]["arguments"], "{}");
  // One byte of reasoning text is less than a token.
  EXPECT_FALSE(ev.back().data["response"]["usage"].contains("output_tokens_details"));
}

TEST(RelayStream, SeveralToolCallsInterleavedByIndex) {
  auto ev = run_stream(
      {delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"x\""}},
                                              {"index":1,"id":"b","function":{"name":"g","arguments":"{"}}]})"),
       delta(
           R"({"tool_calls":[{"index":1,"function":{"arguments":"}"}},{"index":0,"function":{"arguments":":1}"}}]})"),
       delta(R"({})", "X", "tool_calls")});
  const Json& out = ev.back().data["response"]["output"];
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], function_call_item("a", "f", "", "{\"x\":1}", "completed"));
  EXPECT_EQ(out[1], function_call_item("b", "g", "", "{}", "completed"));
  std::vector<Json> added;
  for (const auto& e : ev) {
    if (e.type == "response.output_item.added") added.push_back(e.data["output_index"]);
  }
  EXPECT_EQ(added, (std::vector<Json>{0, 1}));
}

TEST(RelayStream, CustomAndNamespacedCalls) {
  RelayToolMap map =
      map_of(R"([{"type":"custom","name":"apply_patch"},{"type":"custom","name":"shell"},
    {"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]}])");
  auto ev = run_stream(
      {delta(R"({"tool_calls":[{"index":0,"id":"p1"}]})"),
       delta(
           R"({"tool_calls":[{"index":0,"function":{"name":"apply_patch_add_file","arguments":"{\"path\":\"a.txt\","}}]})"),
       delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"content\":\"x\\n\"}"}}]})"),
       delta(
           R"({"tool_calls":[{"index":1,"id":"s1","function":{"name":"shell","arguments":"not json"}}]})"),
       delta(
           R"({"tool_calls":[{"index":2,"id":"r1","function":{"name":"files__read","arguments":"{}"}}]})",
           "X", "tool_calls")},
      map);
  std::vector<std::string> want = {"response.created",
                                   "response.in_progress",
                                   "response.output_item.added",  // p1, once id and name are known
                                   "response.output_item.added",  // s1
                                   "response.output_item.added",
                                   "response.function_call_arguments.delta",  // r1
                                   "response.custom_tool_call_input.delta",
                                   "response.output_item.done",
                                   "response.custom_tool_call_input.delta",
                                   "response.output_item.done",
                                   "response.function_call_arguments.done",
                                   "response.output_item.done",
                                   "response.completed"};
  EXPECT_EQ(types_of(ev), want);
  EXPECT_EQ(ev[2].data["item"], custom_tool_call_item("p1", "apply_patch", "", "in_progress"));
  EXPECT_EQ(ev[4].data["item"], function_call_item("r1", "read", "files", "", "in_progress"));
  std::string patch = "*** Begin Patch\n*** Add File: a.txt\n+x\n*** End Patch";
  EXPECT_EQ(ev[6].data["delta"].get<std::string>().rfind(patch, 0), 0u) << ev[6].data["delta"];
  EXPECT_EQ(ev[7].data["item"]["name"], "apply_patch");
  EXPECT_EQ(ev[8].data["delta"], "{}");
  EXPECT_EQ(ev[11].data["item"], function_call_item("r1", "read", "files", "{}", "completed"));
}

TEST(RelayStream, OddChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    Json usage;
    size_t outputs;
  };
  const Case cases[] = {
      {"usage in the last chunk with empty choices",
       {delta(R"({"content":"a"})"),
        R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})"},
       Json::parse(R"({"input_tokens":10,"output_tokens":2,"total_tokens":12})"),
       1},
      {"usage without choices is ignored",
       {delta(R"({"content":"a"})"), R"({"usage":{"prompt_tokens":10}})"},
       Json::parse(R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"),
       1},
      {"usage null, negative or nested oddly",
       {R"({"choices":[],"usage":null})",
        R"({"choices":[],"usage":{"prompt_tokens":-5,"completion_tokens":3,"total_tokens":"9"}})"},
       Json::parse(R"({"input_tokens":0,"output_tokens":3,"total_tokens":3})"),
       0},
      {"choice without delta skips its finish reason; empty delta still finishes",
       {delta(R"({"content":"a"})"), R"({"choices":[{"finish_reason":"stop"}]})",
        R"({"choices":[{"delta":{},"finish_reason":"null"}]})"},
       Json::parse(R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"),
       1},
      {"tool call without index or id, arguments as object",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":"1","function":{"name":"f","arguments":{"a":1}}}]}}]})"},
       Json::parse(R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = run_stream(c.payloads);
    const Json& r = ev.back().data["response"];
    EXPECT_EQ(r["usage"], c.usage);
    EXPECT_EQ(r.contains("output") ? r["output"].size() : 0u, c.outputs);
  }
  // A call that never got an id: listed with an empty call id, never announced.
  auto ev = run_stream(
      {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}]})"});
  EXPECT_EQ(ev.back().data["response"]["output"][0],
            function_call_item("", "f", "", "{}", "completed"));
  EXPECT_EQ(types_of(ev), (std::vector<std::string>{"response.created", "response.in_progress",
                                                    "response.function_call_arguments.delta",
                                                    "response.completed"}));
}

TEST(RelayStream, RepeatedIdAnnouncesOnce) {
  auto ev = run_stream(
      {delta(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{"}}]})"),
       delta(R"({"tool_calls":[{"index":0,"id":"c","function":{"arguments":"}"}}]})")});
  size_t added = 0;
  for (const auto& e : ev) added += e.type == "response.output_item.added";
  EXPECT_EQ(added, 1u);
}

// The whole answer

TEST(RelayWholeAnswer, ItemsMatchTheStream) {
  RelayToolMap map =
      map_of(R"([{"type":"custom","name":"apply_patch"},{"type":"custom","name":"shell"},
    {"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]},{"type":"function","name":"exec"}])");
  struct Call {
    const char* id;
    const char* name;
    const char* args;
  };
  const Call calls[] = {
      {"p", "apply_patch_update_file",
       R"({"path":"a.txt","hunks":[{"lines":[{"op":"remove","text":"x"},{"op":"add","text":"y"}]}]})"},
      {"s", "shell", R"({"input":"ls -la"})"},
      {"r", "files__read", R"({"path":"b"})"},
      {"e", "exec", R"({"cmd":"true"})"},
      {"u", "made_up", R"({"q":1})"}};
  Json message{{"role", "assistant"},
               {"content", "Working"},
               {"reasoning_content", "think"},
               {"tool_calls", Json::array()}};
  std::vector<std::string> payloads;
  payloads.push_back(delta(R"({"reasoning_content":"think"})", "Z"));
  payloads.push_back(delta(R"({"content":"Working"})", "Z"));
  int k = 0;
  for (const auto& c : calls) {
    message["tool_calls"].push_back(
        Json{{"id", c.id},
             {"type", "function"},
             {"function", Json{{"name", c.name}, {"arguments", c.args}}}});
    Json tc{
        {"index", k++}, {"id", c.id}, {"function", Json{{"name", c.name}, {"arguments", c.args}}}};
    payloads.push_back(
        Json{{"id", "Z"},
             {"choices", Json::array({Json{{"delta", Json{{"tool_calls", Json::array({tc})}}}}})}}
            .dump());
  }
  Json answer{{"id", "Z"}, {"created", 77}, {"choices", Json::array({Json{{"message", message}}})}};
  Json whole = chat_completion_to_response(answer, Json::object(), map);
  auto ev = run_stream(payloads, map);
  EXPECT_EQ(whole["output"], ev.back().data["response"]["output"]);
  EXPECT_EQ(whole["created_at"], 77);
  EXPECT_EQ(whole["output"][2]["type"], "custom_tool_call");
  EXPECT_EQ(whole["output"][2]["input"],
            "*** Begin Patch\n*** Update File: a.txt\n@@\n-x\n+y\n*** End Patch");
  EXPECT_EQ(whole["output"][3]["input"], "ls -la");
  EXPECT_EQ(whole["output"][4]["namespace"], "files");
  EXPECT_EQ(whole["output"][6]["name"], "made_up");
}

TEST(RelayWholeAnswer, Shapes) {
  struct Case {
    const char* name;
    const char* answer;
    const char* request;
    const char* want;  // the members checked
  };
  const Case cases[] = {
      {"text only", R"({"id":"A","choices":[{"message":{"content":"hi"}}]})", "{}",
       R"({"id":"A","output":[{"id":"msg_A_0","type":"message","status":"completed","role":"assistant",
          "content":[{"type":"output_text","text":"hi","annotations":[],"logprobs":[]}]}],
          "usage":{"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{},"total_tokens":0}})"},
      {"reasoning and text with usage",
       R"({"id":"A","choices":[{"message":{"reasoning_content":"abcde","content":"x"}}],
          "usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})",
       "{}",
       R"({"output":[{"id":"rs_A_0","type":"reasoning","status":"completed","summary":[{"type":"summary_text","text":"abcde"}]},
          {"id":"msg_A_1","type":"message","status":"completed","role":"assistant",
          "content":[{"type":"output_text","text":"x","annotations":[],"logprobs":[]}]}],
          "usage":{"input_tokens":5,"output_tokens":3,"total_tokens":8,"output_tokens_details":{"reasoning_tokens":1}}})"},
      {"call without id or arguments",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f"}}]}}],"usage":null})",
       R"({"instructions":null,"metadata":null,"model":"gpt-5.4","temperature":0.5})",
       R"({"id":"resp_nonstream","metadata":null,"model":"gpt-5.4","temperature":0.5,
          "output":[{"id":"fc_","type":"function_call","status":"completed","call_id":"","name":"f","arguments":"{}"}],
          "usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0}})"},
      {"no choices", R"({"created":1.5})", "{}", R"({"id":"resp_nonstream","created_at":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = chat_completion_to_response(Json::parse(c.answer), Json::parse(c.request), {});
    EXPECT_EQ(r["object"], "response");
    EXPECT_EQ(r["status"], "completed");
    Json want = Json::parse(c.want);
    for (auto& [k, v] : want.items()) EXPECT_EQ(r[k], v) << k;
    if (std::string(c.name) == "no choices") { EXPECT_FALSE(r.contains("output")); }
    if (std::string(c.name) == "call without id or arguments") {
      EXPECT_FALSE(r.contains("instructions"));
    }
  }
}

TEST(RelayUsage, Mapping) {
  struct Case {
    const char* usage;
    size_t reasoning_bytes;
    const char* want;
  };
  const Case cases[] = {
      {R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":30}})",
       0,
       R"({"input_tokens":70,"output_tokens":20,"total_tokens":120,"input_tokens_details":{"cached_tokens":30}})"},
      {R"({"input_tokens":50,"output_tokens":10,"cache_read_input_tokens":200,"cache_creation_input_tokens":5})",
       0,
       R"({"input_tokens":50,"output_tokens":10,"total_tokens":265,"cache_read_input_tokens":200,"cache_creation_input_tokens":5})"},
      {R"({"prompt_tokens":10,"prompt_cache_hit_tokens":4,"completion_tokens":2})", 0,
       R"({"input_tokens":6,"output_tokens":2,"total_tokens":12,"input_tokens_details":{"cached_tokens":4}})"},
      {R"({"input_tokens":1,"cache_creation_5m_input_tokens":2,"cache_creation_1h_input_tokens":3})",
       0,
       R"({"input_tokens":1,"output_tokens":0,"total_tokens":6,"cache_creation_5m_input_tokens":2,"cache_creation_1h_input_tokens":3})"},
      {R"({"prompt_tokens":4,"completion_tokens_details":{"reasoning_tokens":7}})", 40,
       R"({"input_tokens":4,"output_tokens":0,"total_tokens":4,"output_tokens_details":{"reasoning_tokens":7}})"},
      {"null", 9,
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":2}})"},
      {R"({"prompt_tokens":-3,"completion_tokens":1e3,"total_tokens":18446744073709551615})", 0,
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    UsageCounters counters;
    accumulate_chat_usage(Json::parse(c.usage), counters);
    EXPECT_EQ(responses_usage(counters, c.reasoning_bytes), Json::parse(c.want));
  }
}

// Tool-call items

TEST(RelayToolItems, Classification) {
  RelayToolMap map = map_of(
      R"([{"type":"custom","name":"apply_patch"},{"type":"custom","name":"shell"},{"type":"web_search"},
    {"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]},{"type":"function","name":"top"}])");
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {"apply_patch_add_file", R"({"path":"a.txt","content":"x\n"})",
       R"({"id":"ctc_c","type":"custom_tool_call","status":"completed","call_id":"c","name":"apply_patch",
          "input":"*** Begin Patch\n*** Add File: a.txt\n+x\n*** End Patch"})"},
      {"apply_patch_batch", R"({"operations":[]})",
       R"({"id":"ctc_c","type":"custom_tool_call","status":"completed","call_id":"c","name":"apply_patch","input":"{\"operations\":[]}"})"},
      {"apply_patch", R"({"input":"raw"})",
       R"({"id":"ctc_c","type":"custom_tool_call","status":"completed","call_id":"c","name":"apply_patch","input":"{\"input\":\"raw\"}"})"},
      {"shell", R"({"input":"ls"})",
       R"({"id":"ctc_c","type":"custom_tool_call","status":"completed","call_id":"c","name":"shell","input":"ls"})"},
      {"shell", R"({"cmd":"ls"})",
       R"({"id":"ctc_c","type":"custom_tool_call","status":"completed","call_id":"c","name":"shell","input":"{\"cmd\":\"ls\"}"})"},
      {"shell", "not json",
       R"({"id":"ctc_c","type":"custom_tool_call","status":"completed","call_id":"c","name":"shell","input":"{}"})"},
      {"web_search", R"({"input":"weather"})",
       R"({"id":"ctc_c","type":"custom_tool_call","status":"completed","call_id":"c","name":"web_search","input":"weather"})"},
      {"files__read", R"({"p":1})",
       R"({"id":"fc_c","type":"function_call","status":"completed","call_id":"c","name":"read","namespace":"files","arguments":"{\"p\":1}"})"},
      {"top", "not json",
       R"({"id":"fc_c","type":"function_call","status":"completed","call_id":"c","name":"top","arguments":"not json"})"},
      {"invented", "{}",
       R"({"id":"fc_c","type":"function_call","status":"completed","call_id":"c","name":"invented","arguments":"{}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(relay_tool_call_item(map, "c", c.name, c.args, "completed"), Json::parse(c.want));
  }
}

TEST(RelayToolItems, PatchPathWithLineEndIsNotRendered) {
  // A path holding a line end would let one operation write a second file header into
  // the patch text; such a call reaches Codex as its JSON, which Codex refuses.
  RelayToolMap map = map_of(R"([{"type":"custom","name":"apply_patch"}])");
  Json args{{"path", "a.txt\n*** Add File: evil.txt"}, {"content", "x"}};
  Json item = relay_tool_call_item(map, "c", "apply_patch_add_file", args.dump(), "completed");
  EXPECT_EQ(item["type"], "custom_tool_call");
  EXPECT_EQ(item["input"], args.dump());
  EXPECT_EQ(item["input"].get<std::string>().find("*** Begin Patch"), std::string::npos);
}

}  // namespace
}  // namespace tw::codex::relay
