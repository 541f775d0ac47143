#include <gtest/gtest.h>

#include "drivers/codex/codex.h"

namespace tw::codex {
namespace {

using session::serialize_display_event;

std::vector<std::string> texts(const std::vector<DisplayEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(serialize_display_event(e));
  return out;
}

TEST(CodexItems, MapsEachKind) {
  struct Case {
    std::string name;
    Json item;
    bool started;
    std::vector<std::string> want;
  };
  const Json two_files = {
      {"type", "fileChange"},
      {"id", "X"},
      {"status", "failed"},
      {"changes",
       {{{"path", "a.txt"}, {"kind", {{"type", "update"}}}, {"diff", "@@\n-a\n+b\n@@ ctx\n-c\n+d\n"}},
        {{"path", "n.txt"}, {"kind", {{"type", "add"}}}, {"diff", "+one\n+two\n"}}}}};
  std::vector<Case> cases = {
      {"agent message started", {{"type", "agentMessage"}, {"text", "hi"}}, true, {}},
      {"agent message completed",
       {{"type", "agentMessage"}, {"text", "hi"}},
       false,
       {R"({"kind":"assistant_text","text":"hi"})"}},
      {"agent message without text",
       {{"type", "agentMessage"}},
       false,
       {R"({"kind":"assistant_text","text":""})"}},
      {"reasoning from summary and content",
       {{"type", "reasoning"},
        {"summary", {"A", {{"text", "B"}}, 3}},
        {"content", {{{"text", "C"}}}}},
       false,
       {R"({"kind":"thinking","text":"A\nB\nC"})"}},
      {"reasoning without text",
       {{"type", "reasoning"}, {"summary", Json::array()}, {"content", Json::array()}},
       false,
       {}},
      {"command started",
       {{"type", "commandExecution"}, {"id", "c1"}, {"command", "make"}, {"cwd", "/w"}},
       true,
       {R"({"kind":"tool_use","tool_use_id":"c1","name":"shell","input":{"command":"make","cwd":"/w"}})"}},
      {"read command started",
       {{"type", "commandExecution"},
        {"id", "c2"},
        {"command", "sed -n '5,10p' a.txt"},
        {"cwd", "/w"}},
       true,
       {R"({"kind":"tool_use","tool_use_id":"c2","name":"shell","input":{"command":"sed -n '5,10p' a.txt","cwd":"/w","file_path":"a.txt","limit":5,"mapped_kind":"read","offset":5}})"}},
      {"script runner named",
       {{"type", "commandExecution"}, {"id", "c3"}, {"command", "python3 x.py"}, {"cwd", "/w"}},
       true,
       {R"({"kind":"tool_use","tool_use_id":"c3","name":"shell","input":{"command":"python3 x.py","cwd":"/w","mapped_runner":"python"}})"}},
      {"command declined",
       {{"type", "commandExecution"}, {"id", "c1"}, {"command", "rm x"}, {"status", "declined"}},
       false,
       {R"({"kind":"tool_result","tool_use_id":"c1","content":"","is_error":true})"}},
      {"command completed",
       {{"type", "commandExecution"},
        {"id", "c1"},
        {"command", "echo"},
        {"status", "completed"},
        {"aggregatedOutput", "ok\n"}},
       false,
       {R"({"kind":"tool_result","tool_use_id":"c1","content":"ok\n","is_error":false})"}},
      {"read completed is numbered",
       {{"type", "commandExecution"},
        {"id", "c2"},
        {"command", "sed -n '5,6p' a.txt"},
        {"status", "completed"},
        {"aggregatedOutput", "five\nsix\n"}},
       false,
       {R"({"kind":"tool_result","tool_use_id":"c2","content":"     5\tfive\n     6\tsix","is_error":false})"}},
      {"mcp started",
       {{"type", "mcpToolCall"},
        {"id", "m"},
        {"server", "S"},
        {"tool", "T"},
        {"arguments", {{"q", 1}}}},
       true,
       {R"({"kind":"tool_use","tool_use_id":"m","name":"S.T","input":{"q":1}})"}},
      {"mcp without arguments",
       {{"type", "mcpToolCall"}, {"id", "m"}, {"server", "S"}, {"tool", "T"}},
       true,
       {R"({"kind":"tool_use","tool_use_id":"m","name":"S.T","input":null})"}},
      {"mcp result object",
       {{"type", "mcpToolCall"},
        {"id", "m"},
        {"status", "completed"},
        {"result", {{"content", {1, 2}}}}},
       false,
       {R"({"kind":"tool_result","tool_use_id":"m","content":"{\"content\":[1,2]}","is_error":false})"}},
      {"mcp null result",
       {{"type", "mcpToolCall"}, {"id", "m"}, {"status", "completed"}, {"result", nullptr}},
       false,
       {R"({"kind":"tool_result","tool_use_id":"m","content":"completed","is_error":false})"}},
      {"mcp error without failed status",
       {{"type", "mcpToolCall"},
        {"id", "m"},
        {"status", "completed"},
        {"error", {{"message", "x"}}}},
       false,
       {R"({"kind":"tool_result","tool_use_id":"m","content":"x","is_error":true})"}},
      {"mcp refused: no result, the error's words",
       {{"type", "mcpToolCall"},
        {"id", "m"},
        {"status", "failed"},
        {"result", nullptr},
        {"error", {{"message", "user rejected MCP tool call"}}}},
       false,
       {R"({"kind":"tool_result","tool_use_id":"m","content":"user rejected MCP tool call","is_error":true})"}},
      {"mcp failed status",
       {{"type", "mcpToolCall"}, {"id", "m"}, {"status", "failed"}, {"error", nullptr}},
       false,
       {R"({"kind":"tool_result","tool_use_id":"m","content":"failed","is_error":true})"}},
      {"file change started: one card per hunk",
       two_files,
       true,
       {R"({"kind":"tool_use","tool_use_id":"X:f0:h0","name":"apply_patch","input":{"file_path":"a.txt","mapped_kind":"edit","new_string":"b","old_string":"a"}})",
        R"({"kind":"tool_use","tool_use_id":"X:f0:h1","name":"apply_patch","input":{"file_path":"a.txt","mapped_kind":"edit","new_string":"d","old_string":"c"}})",
        R"({"kind":"tool_use","tool_use_id":"X:f1:h0","name":"apply_patch","input":{"content":"one\ntwo","file_path":"n.txt","mapped_kind":"write"}})"}},
      {"file change failed",
       two_files,
       false,
       {R"({"kind":"tool_result","tool_use_id":"X:f0:h0","content":"status: failed","is_error":true})",
        R"({"kind":"tool_result","tool_use_id":"X:f0:h1","content":"status: failed","is_error":true})",
        R"({"kind":"tool_result","tool_use_id":"X:f1:h0","content":"status: failed","is_error":true})"}},
      {"moved update edits the target",
       {{"type", "fileChange"},
        {"id", "Y"},
        {"changes",
         {{{"path", "a"},
           {"kind", {{"type", "update"}, {"move_path", "b"}}},
           {"diff", "@@\n-x\n+y"}}}}},
       true,
       {R"({"kind":"tool_use","tool_use_id":"Y:f0:h0","name":"apply_patch","input":{"file_path":"b","mapped_kind":"edit","new_string":"y","old_string":"x"}})"}},
      {"unreadable changes fall back to path and diff",
       {{"type", "fileChange"},
        {"id", "Z"},
        {"changes",
         {{{"path", "p"}, {"kind", {{"type", "add"}}}, {"diff", "+a\nb\n"}},
          {{"path", "q"}, {"kind", {{"type", "update"}}}, {"diff", "no hunk"}},
          {{"path", "r"}, {"kind", {{"type", "rename"}}}, {"diff", "d"}},
          {{"path", "s"}, {"kind", "add"}, {"diff", "e"}}}}},
       true,
       {R"({"kind":"tool_use","tool_use_id":"Z:f0:h0","name":"apply_patch","input":{"diff":"+a\nb\n","path":"p"}})",
        R"({"kind":"tool_use","tool_use_id":"Z:f1:h0","name":"apply_patch","input":{"diff":"no hunk","path":"q"}})",
        R"({"kind":"tool_use","tool_use_id":"Z:f2:h0","name":"apply_patch","input":{"diff":"d","path":"r"}})",
        R"({"kind":"tool_use","tool_use_id":"Z:f3:h0","name":"apply_patch","input":{"diff":"e","path":"s"}})"}},
      {"deleted file",
       {{"type", "fileChange"},
        {"id", "D"},
        {"changes", {{{"path", "old"}, {"kind", {{"type", "delete"}}}}}}},
       true,
       {R"({"kind":"tool_use","tool_use_id":"D:f0:h0","name":"apply_patch","input":{"file_path":"old","mapped_kind":"delete"}})"}},
      {"changes not an array", {{"type", "fileChange"}, {"id", "E"}, {"changes", "x"}}, true, {}},
      {"spawnAgent keeps only its six keys",
       {{"type", "collabAgentToolCall"},
        {"id", "A"},
        {"tool", "spawnAgent"},
        {"prompt", "P"},
        {"model", nullptr},
        {"receiverThreadIds", {"T"}}},
       true,
       {R"({"kind":"tool_use","tool_use_id":"A","name":"spawnAgent","input":{"prompt":"P"}})"}},
      {"other collab tools",
       {{"type", "collabAgentToolCall"}, {"id", "A"}, {"tool", "wait"}},
       true,
       {}},
      {"spawnAgent completed",
       {{"type", "collabAgentToolCall"}, {"id", "A"}, {"tool", "spawnAgent"}},
       false,
       {}},
      {"unknown type", {{"type", "webSearch"}, {"id", "w"}}, true, {}},
      {"no type", {{"id", "w"}}, false, {}},
      {"not an object", Json(nullptr), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(map_codex_item(c.item, c.started)), c.want);
  }
}

TEST(CodexItems, FileChangeKinds) {
  EXPECT_EQ(parse_file_change_kind(Json{{"type", "update"}, {"move_path", "b"}}),
            (FileChangeKind{session::PatchOpKind::kUpdate, "b"}));
  EXPECT_EQ(parse_file_change_kind(Json{{"type", "update"}, {"move_path", nullptr}}),
            (FileChangeKind{session::PatchOpKind::kUpdate, std::nullopt}));
  EXPECT_EQ(parse_file_change_kind(Json{{"type", "Add"}}), std::nullopt);
  EXPECT_EQ(parse_file_change_kind(Json("add")), std::nullopt);
}

}  // namespace
}  // namespace tw::codex
