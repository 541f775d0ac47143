// The request side of the relay: reading Codex's request, writing the chat request,
// converting the conversation and the tools.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "drivers/codex/relay/convert/convert.h"

namespace tw::codex::relay {
namespace {

Json chat_of(const Json& body) {
  RelayChatRequest r = build_relay_chat_request(read_responses_request(body));
  return Json::parse(write_chat_request(r.chat));
}

TEST(RelayRequestRead, RefusesBadMembersAndKeepsKnownOnes) {
  struct Case {
    const char* body;
    bool ok;
    const char* chat;  // the written chat request, when ok
  };
  const Case cases[] = {
      {R"({"model":"m"})", true, R"({"model":"m","messages":[],"stream":false})"},
      {R"({"model":"m","max_output_tokens":0})", true,
       R"({"model":"m","messages":[],"stream":false,"max_tokens":0})"},
      {R"({"model":"m","max_output_tokens":-1})", false, ""},
      {R"({"model":"m","max_output_tokens":1.5})", false, ""},
      {R"({"model":"m","max_output_tokens":"9"})", false, ""},
      {R"({"model":"m","temperature":null})", true,
       R"({"model":"m","messages":[],"stream":false})"},
      {R"({"model":"m","temperature":1,"top_p":0.5})", true,
       R"({"model":"m","messages":[],"stream":false,"temperature":1.0,"top_p":0.5})"},
      {R"({"model":"m","temperature":"hot"})", false, ""},
      {R"({"model":"m","stream":true})", true,
       R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"model":"m","stream":null})", false, ""},
      {R"({"model":"m","stream":"yes"})", false, ""},
      {R"({"model":"m","parallel_tool_calls":1})", false, ""},
      {R"({"model":"m","instructions":5})", false, ""},
      {R"({"model":"m","instructions":null,"store":true,"include":["x"]})", true,
       R"({"model":"m","messages":[],"stream":false})"},
      {R"({"model":7})", false, ""},
      {R"({"input":"hi"})", false, ""},
      {R"([1,2])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Json body = Json::parse(c.body);
    if (!c.ok) {
      EXPECT_THROW(read_responses_request(body), std::invalid_argument);
      continue;
    }
    RelayChatRequest r = build_relay_chat_request(read_responses_request(body));
    EXPECT_EQ(write_chat_request(r.chat), c.chat);
  }
}

TEST(RelayRequestRead, WritesMembersInRecordOrder) {
  Json body = Json::parse(
      R"({"top_p":1,"temperature":0.2,"max_output_tokens":5,"reasoning":{"effort":"high"},
    "parallel_tool_calls":true,"tool_choice":"auto","tools":[{"type":"function","name":"f"}],"stream":true,
    "input":"hi","model":"m"})");
  std::string out = write_chat_request(build_relay_chat_request(read_responses_request(body)).chat);
  std::vector<std::string> keys;
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(out);
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"model", "messages", "stream", "stream_options", "tools",
                                      "tool_choice", "parallel_tool_calls", "reasoning_effort",
                                      "max_tokens", "temperature", "top_p"}));
}

TEST(RelayRequestConvert, MessagesOfEachItemKind) {
  struct Case {
    const char* name;
    const char* body;
    const char* messages;
  };
  const Case cases[] = {
      {"instructions first, string input",
       R"({"model":"m","instructions":"be brief","input":"hi"})",
       R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"}])"},
      {"empty instructions, empty input", R"({"model":"m","instructions":"","input":""})",
       R"([{"role":"user","content":""}])"},
      {"input neither string nor array", R"({"model":"m","input":{"a":1}})", "[]"},
      {"developer becomes system, missing role user",
       R"({"model":"m","input":[{"type":"message","role":"developer","content":"d"},{"type":"message","content":"u"}]})",
       R"([{"role":"system","content":"d"},{"role":"user","content":"u"}])"},
      {"item without type but with role",
       R"({"model":"m","input":[{"role":"assistant","content":"a"},{"content":"x"}]})",
       R"([{"role":"assistant","content":"a"}])"},
      {"two text parts joined", R"({"model":"m","input":[{"type":"message","role":"user","content":[
         {"type":"input_text","text":"a"},{"type":"input_text","text":"b"},{"type":"refusal","text":"no"}]}]})",
       R"([{"role":"user","content":"a\nb"}])"},
      {"text and image parts", R"({"model":"m","input":[{"type":"message","role":"user","content":[
         {"type":"input_text","text":"look"},{"type":"input_image","image_url":"http://x/i.png","detail":"low"}]}]})",
       R"([{"role":"user","content":[{"type":"text","text":"look"},
           {"type":"image_url","image_url":{"url":"http://x/i.png","detail":"low"}}]}])"},
      {"base64 source image, object image_url, unusable image",
       R"({"model":"m","input":[{"type":"message","content":[
         {"type":"input_image","source":{"type":"base64","media_type":"image/png","data":"AAA"}},
         {"type":"image_url","image_url":{"url":"u2","x":1},"detail":"high"},
         {"type":"input_image","image_url":""}]}]})",
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},
           {"type":"image_url","image_url":{"url":"u2","x":1,"detail":"high"}}]}])"},
      {"reasoning then call: one assistant message",
       R"({"model":"m","input":[{"type":"reasoning","summary":[{"type":"summary_text","text":"think"}]},
         {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
         {"type":"function_call_output","call_id":"c1","output":"ok"}]})",
       R"([{"role":"assistant","reasoning_content":"think","tool_calls":[{"id":"c1","type":"function",
           "function":{"name":"f","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c1","content":"ok"}])"},
      {"two reasoning items, last in list",
       R"({"model":"m","input":[{"type":"reasoning","summary":[],"content":[{"text":"a"}]},{"type":"reasoning","summary":"b"}]})",
       R"([{"role":"assistant","content":"","reasoning_content":"a\nb"}])"},
      {"reasoning before a user message",
       R"({"model":"m","input":[{"type":"reasoning","summary":"r"},"x",
         {"type":"message","role":"user","content":"u"},{"type":"reasoning"}]})",
       R"([{"role":"assistant","content":"","reasoning_content":"r"},{"role":"user","content":"u"}])"},
      {"two calls merged, then their results",
       R"({"model":"m","input":[{"type":"function_call","call_id":"a","name":"f","arguments":"1"},
         {"type":"function_call","call_id":"b","name":"g","arguments":"2"},
         {"type":"function_call","call_id":"a","name":"f","arguments":"dup"},
         {"type":"function_call_output","call_id":"a","output":"A"},
         {"type":"function_call_output","call_id":"b","output":"B"}]})",
       R"([{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"1"}},
           {"id":"b","type":"function","function":{"name":"g","arguments":"2"}}]},
           {"role":"tool","tool_call_id":"a","content":"A"},{"role":"tool","tool_call_id":"b","content":"B"}])"},
      {"result moved before an intervening user message",
       R"({"model":"m","input":[{"type":"function_call","call_id":"a","name":"f"},
         {"type":"message","role":"user","content":"meanwhile"},
         {"type":"function_call_output","call_id":"a","output":"A"}]})",
       R"([{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":""}}]},
           {"role":"tool","tool_call_id":"a","content":"A"},{"role":"user","content":"meanwhile"}])"},
      {"unpaired and repeated results become user text",
       R"({"model":"m","input":[{"type":"function_call_output","call_id":"zz","output":"lost"},
         {"type":"function_call","call_id":"a","name":"f"},
         {"type":"function_call_output","call_id":"a","output":"A"},
         {"type":"function_call_output","call_id":"a","output":"again"},
         {"type":"custom_tool_call_output","output":{"k":1}}]})",
       R"([{"role":"user","content":"Function call output (zz): lost"},
           {"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":""}}]},
           {"role":"tool","tool_call_id":"a","content":"A"},
           {"role":"user","content":"Function call output (a): again"},
           {"role":"user","content":"Function call output: {\"k\":1}"}])"},
      {"namespaces joined", R"({"model":"m","input":[
         {"type":"function_call","call_id":"a","namespace":"mcp__files__","name":"read","arguments":"{}"},
         {"type":"function_call","call_id":"b","namespace":"files","name":"read","arguments":7},
         {"type":"function_call_output","call_id":"a","output":"1"},
         {"type":"function_call_output","call_id":"b","output":{"no":"string"}}]})",
       R"([{"role":"assistant","tool_calls":[
           {"id":"a","type":"function","function":{"name":"mcp__files__read","arguments":"{}"}},
           {"id":"b","type":"function","function":{"name":"files__read","arguments":""}}]},
           {"role":"tool","tool_call_id":"a","content":"1"},{"role":"tool","tool_call_id":"b","content":""}])"},
      {"custom calls: patch text, plain, nameless without patch", R"({"model":"m","input":[
         {"type":"custom_tool_call","call_id":"p","name":"apply_patch","input":"*** Begin Patch\n*** Update File: a\n*** End Patch"},
         {"type":"custom_tool_call","name":"shell","arguments":"ls"},
         {"type":"custom_tool_call","input":"no name"},
         {"type":"custom_tool_call_output","call_id":"p","output":"done"},
         {"type":"custom_tool_call_output","call_id":"shell","output":"files"}]})",
       R"([{"role":"assistant","tool_calls":[
           {"id":"p","type":"function","function":{"name":"apply_patch_update_file",
             "arguments":"{\"input\":\"*** Begin Patch\\n*** Update File: a\\n*** End Patch\"}"}},
           {"id":"shell","type":"function","function":{"name":"shell","arguments":"{\"input\":\"ls\"}"}}]},
           {"role":"tool","tool_call_id":"p","content":"done"},{"role":"tool","tool_call_id":"shell","content":"files"}])"},
      {"call and result without call ids: the result becomes user text",
       R"({"model":"m","input":[{"type":"function_call","name":"f","arguments":"{}"},
         {"type":"function_call_output","output":"out"}]})",
       R"([{"role":"assistant","tool_calls":[{"id":"","type":"function","function":{"name":"f","arguments":"{}"}}]},
           {"role":"user","content":"Function call output: out"}])"},
      {"unknown item kinds and non-objects skipped",
       R"({"model":"m","input":[{"type":"web_search_call"},3,null,"s",{"type":""},{"type":"item_reference","id":"x"}]})",
       "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_of(Json::parse(c.body))["messages"], Json::parse(c.messages));
  }
}

TEST(RelayRequestConvert, EffortAndToolChoiceRule) {
  struct Case {
    const char* body;
    Json effort;  // null: absent
    bool tools, choice, parallel;
  };
  const Case cases[] = {
      {R"({"model":"m","reasoning":{"effort":"minimal"}})", "low", false, false, false},
      {R"({"model":"m","reasoning":{"effort":"low"}})", "low", false, false, false},
      {R"({"model":"m","reasoning":{"effort":"xhigh"}})", "xhigh", false, false, false},
      {R"({"model":"m","reasoning":{"effort":"none"}})", "none", false, false, false},
      {R"({"model":"m","reasoning":{"effort":"turbo"}})", "auto", false, false, false},
      {R"({"model":"m","reasoning":{"summary":"auto"}})", nullptr, false, false, false},
      {R"({"model":"m","reasoning":"high"})", nullptr, false, false, false},
      {R"({"model":"m","tools":[{"type":"web_search"}],"tool_choice":"auto","parallel_tool_calls":true})",
       nullptr, true, false, false},
      {R"({"model":"m","tools":[{"type":"function","name":"f"}],"tool_choice":{"type":"function","name":"f"},"parallel_tool_calls":false})",
       nullptr, true, true, true},
      {R"({"model":"m","tools":{"type":"function","name":"f"},"tool_choice":"auto"})", nullptr,
       false, false, false},
      {R"({"model":"m","tools":[],"tool_choice":"auto"})", nullptr, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Json chat = chat_of(Json::parse(c.body));
    EXPECT_EQ(chat.contains("reasoning_effort") ? chat["reasoning_effort"] : Json(), c.effort);
    EXPECT_EQ(chat.contains("tools"), c.tools);
    EXPECT_EQ(chat.contains("tool_choice"), c.choice);
    EXPECT_EQ(chat.contains("parallel_tool_calls"), c.parallel);
  }
  Json chat = chat_of(Json::parse(
      R"({"model":"m","tools":[{"type":"function","name":"f"}],"tool_choice":{"type":"function","name":"f"}})"));
  EXPECT_EQ(chat["tool_choice"], Json::parse(R"({"type":"function","name":"f"})"));
  // A function whose parameters hold only `type` gets the missing members.
  EXPECT_EQ(chat["tools"][0]["function"]["parameters"],
            Json::parse(R"({"type":"object","properties":{},"required":[]})"));
}

// Tools

std::vector<std::string> names_of(const std::vector<Json>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t["function"]["name"]);
  return out;
}

TEST(RelayToolsConvert, KindsNamesAndMap) {
  struct Case {
    const char* name;
    const char* tools;
    std::vector<std::string> chat_names;
    std::map<std::string, RelayCustomTool> custom;
    std::map<std::string, RelayFunctionOrigin> functions;
  };
  const RelayCustomTool patch{"apply_patch", true};
  const Case cases[] = {
      {"not an array", R"({"type":"function","name":"f"})", {}, {}, {}},
      {"apply_patch custom tool",
       R"([{"type":"custom","name":"apply_patch","description":"Edit files"},{"type":"custom","name":"apply_patch"}])",
       {"apply_patch_add_file", "apply_patch_delete_file", "apply_patch_update_file",
        "apply_patch_replace_file", "apply_patch_batch"},
       {{"apply_patch", patch},
        {"apply_patch_add_file", patch},
        {"apply_patch_delete_file", patch},
        {"apply_patch_update_file", patch},
        {"apply_patch_replace_file", patch},
        {"apply_patch_batch", patch}},
       {}},
      {"patch grammar under another name",
       R"([{"type":"custom","name":"edit","format":{"type":"grammar","definition":"begin_patch end_patch add_hunk"}}])",
       {"edit_add_file", "edit_delete_file", "edit_update_file", "edit_replace_file", "edit_batch"},
       {{"edit", {"edit", true}},
        {"edit_add_file", {"edit", true}},
        {"edit_delete_file", {"edit", true}},
        {"edit_update_file", {"edit", true}},
        {"edit_replace_file", {"edit", true}},
        {"edit_batch", {"edit", true}}},
       {}},
      {"grammar lacking a word is freeform",
       R"([{"type":"custom","name":"edit","format":{"definition":"begin_patch end_patch"}}])",
       {"edit"},
       {{"edit", {"edit", false}}},
       {}},
      {"nameless custom and hosted tools",
       R"([{"type":"custom"},{"type":"web_search"},{"type":"local_shell","name":"sh"}])",
       {"custom", "web_search", "sh"},
       {{"web_search", {"web_search", false}}, {"sh", {"sh", false}}},
       {}},
      {"namespaces",
       R"([{"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]},
         {"type":"namespace","name":"mcp__git__","tools":[{"type":"function","name":"log"},{"type":"custom","name":"x"}]}])",
       {"files__read", "mcp__git__log"},
       {},
       {{"files__read", {"files", "read"}}, {"mcp__git__log", {"mcp__git__", "log"}}}},
      {"top-level function wins over a namespace function, after it",
       R"([{"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]},{"type":"function","name":"files__read"}])",
       {"files__read"},
       {},
       {{"files__read", {"", "files__read"}}}},
      {"top-level function wins over a namespace function, before it",
       R"([{"type":"function","name":"files__read"},{"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]}])",
       {"files__read"},
       {},
       {{"files__read", {"", "files__read"}}}},
      {"string elements",
       R"(["shell","apply_patch_add_file",""])",
       {"shell", "apply_patch_add_file"},
       {{"shell", {"shell", false}}, {"apply_patch_add_file", patch}},
       {}},
      {"skipped elements",
       R"([{"type":"function","name":""},{"type":"file_search"},{"name":"x"},3,null,[]])",
       {},
       {},
       {}},
      {"chat names that collide: first offered stays",
       R"([{"type":"function","name":"apply_patch_batch"},{"type":"custom","name":"apply_patch"},{"type":"custom","name":"shell"},"shell"])",
       {"apply_patch_batch", "apply_patch_add_file", "apply_patch_delete_file",
        "apply_patch_update_file", "apply_patch_replace_file", "shell"},
       {{"apply_patch", patch},
        {"apply_patch_add_file", patch},
        {"apply_patch_delete_file", patch},
        {"apply_patch_update_file", patch},
        {"apply_patch_replace_file", patch},
        {"apply_patch_batch", patch},
        {"shell", {"shell", false}}},
       {{"apply_patch_batch", {"", "apply_patch_batch"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayToolMap map;
    auto tools = codex_tools_to_chat_tools(Json::parse(c.tools), map);
    EXPECT_EQ(names_of(tools), c.chat_names);
    std::map<std::string, RelayCustomTool> custom(map.custom_tools.begin(), map.custom_tools.end());
    std::map<std::string, RelayFunctionOrigin> functions(map.namespaced_functions.begin(),
                                                         map.namespaced_functions.end());
    EXPECT_EQ(custom, c.custom);
    EXPECT_EQ(functions, c.functions);
    EXPECT_EQ(map.has_custom_tools, !c.custom.empty());
  }
}

TEST(RelayToolsConvert, DescriptionsAndSchemas) {
  RelayToolMap map;
  auto tools = codex_tools_to_chat_tools(Json::parse(R"([
    {"type":"custom","name":"apply_patch","description":"Edit files"},
    {"type":"custom","name":"shell"},
    {"type":"custom","name":"run","description":"Runs it"},
    {"type":"namespace","name":"ns","description":"  Group  ","tools":[{"type":"function","name":"a","description":" does a\n"},
      {"type":"function","name":"b","description":"  "}]},
    {"type":"namespace","name":"empty","description":" ","tools":[{"type":"function","name":"c"}]},
    {"type":"function","name":"f","description":"","strict":true,"parameters":{"type":"object","properties":{"x":{"type":"string"}}}}])"),
                                         map);
  ASSERT_EQ(tools.size(), 11u);
  EXPECT_EQ(tools[0]["function"]["description"], "Edit files (proxy action: add_file)");
  EXPECT_EQ(tools[4]["function"]["description"], "Edit files (proxy action: batch)");
  EXPECT_EQ(tools[2]["function"]["parameters"]["properties"]["hunks"], update_hunks_schema());
  EXPECT_EQ(tools[4]["function"]["parameters"]["properties"]["operations"]["items"]["required"],
            Json::parse(R"(["type","path"])"));
  EXPECT_EQ(tools[0]["function"]["parameters"]["additionalProperties"], false);
  EXPECT_EQ(tools[5]["function"]["description"],
            "FREEFORM custom tool: shell. Put only the tool input text here.");
  EXPECT_EQ(tools[5]["function"]["parameters"],
            Json::parse(R"({"type":"object","additionalProperties":false,"required":["input"],
              "properties":{"input":{"type":"string","description":"Raw freeform input for this custom tool."}}})"));
  EXPECT_EQ(tools[6]["function"]["description"],
            "Runs it\n\nThis is a FREEFORM tool. Do not wrap the input in JSON or markdown.");
  EXPECT_EQ(tools[7]["function"]["description"], "Group\n\ndoes a");
  EXPECT_EQ(tools[8]["function"]["description"], "Group");
  EXPECT_FALSE(tools[9]["function"].contains("description"));
  EXPECT_EQ(
      tools[10]["function"],
      Json::parse(
          R"({"name":"f","parameters":{"type":"object","properties":{"x":{"type":"string"}},"required":[]}})"));
}

TEST(RelayToolsConvert, CustomCallToChatCall) {
  struct Case {
    const char* name;
    const char* text;
    const char* chat_name;
  };
  const Case cases[] = {
      {"apply_patch", "*** Begin Patch\n*** Update File: a\n@@\n-x\n+y\n*** End Patch",
       "apply_patch_update_file"},
      {"apply_patch", "*** Begin Patch\n*** Add File: a\n+x\n*** Update File: b\n*** End Patch",
       "apply_patch_batch"},
      {"apply_patch", "no markers", "apply_patch_batch"},
      {"", "*** Begin Patch\n*** Delete File: a\n*** End Patch", "apply_patch_delete_file"},
      {"edit", "*** Begin Patch\n*** Add File: a\n+x\n*** End Patch", "apply_patch_add_file"},
      {"shell", "*** Begin Patch only", "shell"},
      {"", "plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "|" + c.text);
    ChatCall call = custom_call_to_chat_call(c.name, c.text);
    EXPECT_EQ(call.name, c.chat_name);
    EXPECT_EQ(Json::parse(call.arguments), (Json{{"input", c.text}}));
  }
}

// Requests recorded from the pinned codex CLI talking to a Responses server: each converts,
// and the chat request keeps the Chat Completions rules a provider checks.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/src/drivers/codex/relay/testdata/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RelayRequestFixtures, RecordedCodexRequestsConvertToValidChat) {
  for (const char* name : {"codex_request_first_turn.json", "codex_request_shell_result.json",
                           "codex_request_patch_history.json"}) {
    SCOPED_TRACE(name);
    std::string text = read_fixture(name);
    ASSERT_FALSE(text.empty());
    Json body = Json::parse(text);
    RelayChatRequest r = build_relay_chat_request(read_responses_request(body));
    Json chat = Json::parse(write_chat_request(r.chat));
    EXPECT_EQ(chat["model"], body["model"]);
    ASSERT_TRUE(chat["tools"].is_array());
    std::set<std::string> names;
    for (const auto& t : chat["tools"]) {
      EXPECT_EQ(t["type"], "function");
      EXPECT_TRUE(names.insert(t["function"]["name"].get<std::string>()).second)
          << t["function"]["name"];
    }
    EXPECT_TRUE(names.count("apply_patch_update_file"));
    EXPECT_TRUE(r.tool_map.custom_tools.at("apply_patch_batch").is_apply_patch);
    std::set<std::string> open;
    for (const auto& m : chat["messages"]) {
      std::string role = m["role"];
      EXPECT_TRUE(role == "system" || role == "user" || role == "assistant" || role == "tool")
          << role;
      if (role == "tool") {
        ASSERT_TRUE(m.contains("tool_call_id"));
        EXPECT_TRUE(open.erase(m["tool_call_id"].get<std::string>())) << m.dump();
        continue;
      }
      EXPECT_TRUE(open.empty()) << "a call is left without its result before " << m.dump();
      open.clear();
      if (m.contains("tool_calls")) {
        for (const auto& c : m["tool_calls"]) {
          EXPECT_FALSE(c["id"].get<std::string>().empty());
          EXPECT_TRUE(names.count(c["function"]["name"].get<std::string>())) << c.dump();
          open.insert(c["id"].get<std::string>());
        }
      }
    }
  }
}

}  // namespace
}  // namespace tw::codex::relay
