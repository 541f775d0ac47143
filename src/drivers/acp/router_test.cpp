#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/acp/acp.h"

namespace tw::acp {
namespace {

// An agent with nothing of its own.
const AcpProfile plain;

// One routed output as a short text, so a line's whole output list reads as one table row.
std::string describe(const AcpRouted& r) {
  return std::visit(
      [](auto& it) -> std::string {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, routed::Event>)
          return "event " + session::serialize_display_event(it.event);
        else if constexpr (std::is_same_v<T, routed::Reply>)
          return "reply " + std::to_string(it.id) + " " +
                 (std::holds_alternative<json::Box>(it.outcome)
                      ? std::get<json::Box>(it.outcome)->dump()
                      : "err:" + std::get<std::string>(it.outcome));
        else if constexpr (std::is_same_v<T, routed::CommandsChanged>)
          return "commands " + std::to_string(it.commands.size());
        else if constexpr (std::is_same_v<T, routed::ConfigOptions>)
          return "config " + it.value->dump();
        else if constexpr (std::is_same_v<T, routed::UsageUpdate>)
          return "usage_update";
        else if constexpr (std::is_same_v<T, routed::SessionId>)
          return "session " + it.id;
        else if constexpr (std::is_same_v<T, routed::TurnEnded>)
          return "turn_ended " + it.stop_reason;
        else if constexpr (std::is_same_v<T, routed::PermissionRequest>)
          return "permission " + std::to_string(it.id) + " " + it.title + " " + it.input->dump();
        else if constexpr (std::is_same_v<T, routed::NotImplemented>)
          return "not_implemented " + std::to_string(it.id);
        else
          return "bg " + it.start.task_id + " " + it.start.kind + " " + it.start.tool_call_id;
      },
      r);
}

std::vector<std::string> route(AcpRouterState& s, const std::string& line) {
  std::vector<std::string> out;
  for (auto& r : route_acp_message(s, line)) out.push_back(describe(r));
  return out;
}

std::string update(const std::string& body, const std::string& extra = "") {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{)" + extra + R"("update":)" + body + "}}";
}

TEST(AcpRouter, OrderTable) {
  struct Case {
    const char* name;
    std::optional<uint64_t> prompt_id;
    std::string line;
    std::vector<std::string> want;
    std::optional<uint64_t> prompt_after;
  };
  const Case cases[] = {
      {"prompt reply ends the turn", 5, R"({"id":5,"result":{"stopReason":"end_turn"}})",
       {R"(reply 5 {"stopReason":"end_turn"})", "turn_ended end_turn"}, std::nullopt},
      {"other id: reply only", 5, R"({"id":6,"result":{"stopReason":"end_turn"}})",
       {R"(reply 6 {"stopReason":"end_turn"})"}, 5},
      {"error on prompt id", 5, R"({"id":5,"error":{"message":"bad"}})", {"reply 5 err:bad", R"(event {"kind":"system_note","text":"bad","level":"error"})", "turn_ended error"},
       std::nullopt},
      {"neither result nor error", 5, R"({"id":3})", {"reply 3 err:unknown error"}, 5},
      {"session/new result", std::nullopt, R"({"id":2,"result":{"sessionId":"s","configOptions":[1]}})",
       {R"(reply 2 {"configOptions":[1],"sessionId":"s"})", "session s", "config [1]"}, std::nullopt},
      {"result null", std::nullopt, R"({"id":2,"result":null})", {"reply 2 null"}, std::nullopt},
      {"fs read request", std::nullopt, R"({"id":9,"method":"fs/read_text_file","params":{}})",
       {"not_implemented 9"}},
      {"terminal request", std::nullopt, R"({"id":10,"method":"terminal/create"})", {"not_implemented 10"}},
      {"cancel notification from agent", std::nullopt, R"({"method":"session/cancel","params":{}})", {}},
      {"unknown update kind", std::nullopt, update(R"({"sessionUpdate":"plan","entries":[]})"), {}},
      {"commands update", std::nullopt,
       update(R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"a"},{"name":"b"}]})"),
       {"commands 2"}},
      {"config option update", std::nullopt,
       update(R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"mode"}]})"),
       {R"(config [{"id":"mode"}])"}},
      {"usage update", std::nullopt, update(R"({"sessionUpdate":"usage_update","used":3})"), {"usage_update"}},
      {"not json", std::nullopt, "garbage", {}},
      {"permission with string id is a notification", std::nullopt,
       R"({"id":"x","method":"session/request_permission","params":{}})", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = std::make_shared<PromptIdCell>();
    cell->id = c.prompt_id;
    AcpRouterState s(cell, plain);
    EXPECT_EQ(route(s, c.line), c.want);
    EXPECT_EQ(cell->id, c.prompt_after);
  }
}

TEST(AcpRouter, PromptUsageWhenTheProfileReadsIt) {
  struct Case {
    bool in_result;
    const char* usage;
    std::optional<session::Usage> want;
  };
  session::Usage twelve;
  twelve.output_tokens = 12;
  session::Usage full;
  full.input_tokens = 1;
  full.cache_read_input_tokens = 2;
  full.output_tokens = 3;
  const Case cases[] = {
      {true, R"({"inputTokens":0,"cachedReadTokens":0,"outputTokens":0})", std::nullopt},
      {true, R"({"outputTokens":12,"inputTokens":-4})", twelve},
      {true, R"({"inputTokens":1,"cachedReadTokens":2,"outputTokens":3})", full},
      {false, R"({"outputTokens":12})", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.usage);
    auto cell = std::make_shared<PromptIdCell>();
    cell->id = 4;
    AcpProfile profile;
    profile.usage_in_prompt_result = c.in_result;
    AcpRouterState s(cell, profile);
    route(s, std::string(R"({"id":4,"result":{"stopReason":"end_turn","usage":)") + c.usage + "}}");
    EXPECT_EQ(s.last_prompt_usage, c.want);
  }
}

TEST(AcpRouter, PermissionInput) {
  auto perm = [](const std::string& tool_call, const std::string& options = "[{\"optionId\":\"o\"}]") {
    return R"({"jsonrpc":"2.0","id":12,"method":"session/request_permission","params":{"options":)" + options +
           R"(,"toolCall":)" + tool_call + "}}";
  };
  const std::string run = R"({"content":{"type":"text","text":"Requesting approval to Running: ls -la"}})";
  const std::string plan = R"({"content":{"type":"text","text":"Plan saved to: /p.md\n  step one \n"}})";
  struct Case {
    const char* name;
    std::string line;
    Json want_input;
    std::string want_title = "";
  };
  const Case cases[] = {
      {"run then plan", perm(R"({"title":"Bash","content":[)" + run + "," + plan + "]}"),
       Json{{"command", "ls -la"}, {"description", "Running: ls -la"}, {"plan", "step one"},
            {"options", Json::parse(R"([{"optionId":"o"}])")}},
       "Bash"},
      {"plan then run", perm(R"({"content":[)" + plan + "," + run + "]}"),
       Json{{"command", "ls -la"}, {"description", "Running: ls -la"}, {"plan", "step one"},
            {"options", Json::parse(R"([{"optionId":"o"}])")}}},
      {"first approval wins",
       perm(R"({"content":[)" + run + R"(,{"content":{"text":"Requesting approval to Running: rm x"}}]})"),
       Json{{"command", "ls -la"}, {"description", "Running: ls -la"}, {"options", Json::parse(R"([{"optionId":"o"}])")}}},
      {"plan without line feed adds nothing", perm(R"({"content":[{"content":{"text":"Plan saved to: /p.md"}}]})"),
       Json{{"options", Json::parse(R"([{"optionId":"o"}])")}}},
      {"plain text is the description", perm(R"({"content":[{"content":{"text":"  "}},{"content":{"text":"Edit a"}}]})"),
       Json{{"description", "Edit a"}, {"options", Json::parse(R"([{"optionId":"o"}])")}}},
      {"rawInput text", perm(R"({"rawInput":"rm -rf /"})"),
       Json{{"raw", "rm -rf /"}, {"options", Json::parse(R"([{"optionId":"o"}])")}}},
      {"rawInput null", perm(R"({"rawInput":null})", "7"), Json{{"raw", nullptr}, {"options", 7}}},
      {"rawInput object keeps members, options replaced",
       perm(R"({"rawInput":{"command":"x","options":"old"}})", "null"),
       Json{{"command", "x"}, {"options", nullptr}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpRouterState s(std::make_shared<PromptIdCell>(), plain);
    auto out = route_acp_message(s, c.line);
    ASSERT_EQ(out.size(), 1u);
    auto& p = std::get<routed::PermissionRequest>(out[0]);
    EXPECT_EQ(p.id, 12u);
    EXPECT_EQ(p.title, c.want_title);
    EXPECT_EQ(p.input, c.want_input);
    EXPECT_EQ(p.call_id, std::nullopt);
  }
}

TEST(AcpRouter, PermissionTakesMissingMembersFromOpenCall) {
  AcpRouterState s(std::make_shared<PromptIdCell>(), plain);
  route(s, update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Bash"})"));
  route(s, update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress",
                      "content":[{"content":{"text":"{\"command\":\"make\",\"timeout\":5}"}}]})"));
  auto out = route_acp_message(
      s, R"({"id":3,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"t1","rawInput":{"timeout":9}}}})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<routed::PermissionRequest>(out[0]).input,
            (Json{{"command", "make"}, {"timeout", 9}, {"options", nullptr}}));
  EXPECT_EQ(std::get<routed::PermissionRequest>(out[0]).call_id, "t1");
}

TEST(AcpRouter, AgentIdInsideUpdateFindsParent) {
  AcpRouterState s(std::make_shared<PromptIdCell>(), plain);
  route(s, update(R"({"sessionUpdate":"tool_call","toolCallId":"a1","title":"Agent"})"));
  route(s, update(R"({"sessionUpdate":"tool_call_update","toolCallId":"a1","status":"completed","rawOutput":"agent_id: sub7\nok"})"));
  EXPECT_EQ(route(s, update(R"({"sessionUpdate":"agent_message_chunk","agentId":"sub7","content":{"text":"hi"}})")),
            (std::vector<std::string>{
                R"(event {"kind":"assistant_delta","text":"hi","parentToolUseId":"a1"})"}));
  EXPECT_EQ(route(s, update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"hi"}})", R"("agentId":"sub7",)")),
            (std::vector<std::string>{
                R"(event {"kind":"assistant_delta","text":"hi","parentToolUseId":"a1"})"}));
}

}  // namespace
}  // namespace tw::acp
