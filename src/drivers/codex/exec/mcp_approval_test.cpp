// An MCP tool call the pinned Codex asks the user to approve (recorded from codex 0.177.3
// in testdata/mcp_tool_approval_0.177.3.jsonl): the card it becomes, and the answers,
// each held against the schema the CLI writes for itself.
#include <gtest/gtest.h>

#include <fstream>

#include "drivers/codex/codex.h"
#include "support/codex_wire.h"
#include "support/testkit.h"

namespace tw::codex {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kCapture = fs::path(TW_SOURCE_DIR) / "src/drivers/codex/testdata/mcp_tool_approval_0.177.3.jsonl";

// The one server request of the capture, as the reader reads it.
rpc::Request recorded_request() {
  std::ifstream in(kCapture);
  std::string line;
  while (std::getline(in, line)) {
    CodexRpcMessage m = parse_codex_message(line);
    if (auto* q = std::get_if<rpc::Request>(&m)) return *q;
  }
  ADD_FAILURE() << "no server request in " << kCapture;
  return {};
}

TEST(CodexMcpToolApproval, TheRecordedRequestBecomesACardNamingServerAndTool) {
  rpc::Request q = recorded_request();
  ASSERT_EQ(q.method, "mcpServer/elicitation/request");
  auto a = codex_mcp_tool_approval(q.method, q.params);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->server, "everything");
  EXPECT_EQ(a->tool, "gzip-file-as-resource");
  EXPECT_TRUE(a->session_offered);
  EXPECT_EQ(a->input, (Json{{"arguments", Json::object()},
                            {"message", "Allow the everything MCP server to run tool \"gzip-file-as-resource\"?"},
                            {"server", "everything"},
                            {"session_allowed", true},
                            {"title", "GZip File as Resource Tool"},
                            {"tool", "gzip-file-as-resource"}}));
}

// What is not a tool approval stays a refusal: an MCP server's own question, another
// approval kind, one that names no tool, and the same params under another method.
TEST(CodexMcpToolApproval, OnlyAToolApprovalThatNamesItsToolIsPutToTheUser) {
  const Json recorded = recorded_request().params;
  auto edited = [&](const std::function<void(Json&)>& f) {
    Json p = recorded;
    f(p);
    return p;
  };
  struct Case {
    const char* name;
    std::string method;
    Json params;
    bool approval;
    bool session;
  };
  const std::vector<Case> cases = {
      {"recorded", "mcpServer/elicitation/request", recorded, true, true},
      {"server question", "mcpServer/elicitation/request",
       Json{{"threadId", "t"}, {"serverName", "everything"}, {"mode", "form"}, {"message", "Your name?"},
            {"requestedSchema", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}},
       false, false},
      {"other kind", "mcpServer/elicitation/request", edited([](Json& p) { p["_meta"]["codex_approval_kind"] = "x"; }),
       false, false},
      {"no tool", "mcpServer/elicitation/request", edited([](Json& p) { p["_meta"].erase("tool_name"); }), false, false},
      {"no server", "mcpServer/elicitation/request", edited([](Json& p) { p.erase("serverName"); }), false, false},
      {"always only", "mcpServer/elicitation/request", edited([](Json& p) { p["_meta"]["persist"] = {"always"}; }),
       true, false},
      {"no persist", "mcpServer/elicitation/request", edited([](Json& p) { p["_meta"].erase("persist"); }), true, false},
      {"other method", "item/tool/requestUserInput", recorded, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = codex_mcp_tool_approval(c.method, c.params);
    EXPECT_EQ(a.has_value(), c.approval);
    if (a) {
      EXPECT_EQ(a->session_offered, c.session);
      EXPECT_EQ(a->input["session_allowed"], c.session);
    }
  }
}

// Allow once, allow for the session where Codex offers it, and every other answer declines;
// each in the shape the pinned CLI reads for that request.
TEST(CodexMcpToolApproval, AnswersFailClosedAndAreValidInCodexsSchema) {
  struct Case {
    const char* behavior;
    bool session_offered;
    Json result;
  };
  const Json once = {{"action", "accept"}};
  const Json session = {{"_meta", {{"persist", "session"}}}, {"action", "accept"}};
  const Json decline = {{"action", "decline"}};
  const std::vector<Case> cases = {
      {"allow", true, once},          {"allow", false, once},         {"allow_always", true, session},
      {"allow_always", false, once},  {"deny", true, decline},        {"Allow", true, decline},
      {"allow ", true, decline},      {"", true, decline},            {"cancel", false, decline},
  };
  if (auto missing = testkit::codex_wire_missing(); !missing.empty()) GTEST_SKIP() << missing;
  testkit::TempDir dir("tw-codex-mcp-answers");
  std::ofstream wire(dir.path() / "wire.jsonl");
  wire << Json{{"pid", 1}, {"argv", {"app-server"}}}.dump() << "\n";
  rpc::Request q = recorded_request();
  int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.behavior) + (c.session_offered ? " (session offered)" : ""));
    Json result = codex_mcp_tool_answer(c.behavior, c.session_offered);
    EXPECT_EQ(result, c.result);
    Json asked = {{"id", id}, {"jsonrpc", "2.0"}, {"method", q.method}, {"params", q.params}};
    wire << Json{{"pid", 1}, {"dir", "in"}, {"line", asked.dump()}}.dump() << "\n";
    wire << Json{{"pid", 1}, {"dir", "out"}, {"line", codex_response_line(id, result)}}.dump() << "\n";
    ++id;
  }
  wire.close();
  auto checked = testkit::check_codex_wire({dir.path() / "wire.jsonl"});
  EXPECT_TRUE(checked.ok) << checked.report;
  EXPECT_NE(checked.report.find("checked " + std::to_string(cases.size()) + " messages, 0 faults"), std::string::npos)
      << checked.report;
}

TEST(CodexMcpToolApproval, TheRefusalNoteNamesTheRequest) {
  EXPECT_EQ(codex_refusal_note("item/tool/requestUserInput"),
            "Codex 请求「item/tool/requestUserInput」：该类审批将在后续版本接入(已暂拒)");
}

}  // namespace
}  // namespace tw::codex
