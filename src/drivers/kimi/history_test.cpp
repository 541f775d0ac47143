#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/kimi/history.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "session/test_util.h"

namespace tw::session {
namespace {

using testing::TempDir;
using testing::write_file;

std::string prompt(Json input, std::string kind = "user") {
  return Json{{"type", "turn.prompt"}, {"origin", {{"kind", kind}}}, {"input", std::move(input)}}.dump();
}
std::string loop(Json event) { return Json{{"type", "context.append_loop_event"}, {"event", std::move(event)}}.dump(); }
std::string part(std::string type, std::string key, std::string text) {
  return loop({{"type", "content.part"}, {"part", {{"type", type}, {key, text}}}});
}
std::string call(std::string id, std::string name, Json args) {
  return loop({{"type", "tool.call"}, {"toolCallId", id}, {"name", name}, {"args", std::move(args)}});
}
std::string result(std::string id, std::string output, Json is_error = false) {
  return loop({{"type", "tool.result"}, {"toolCallId", id}, {"result", {{"output", output}, {"isError", is_error}}}});
}
std::string join(std::initializer_list<std::string> ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\r\n";
  return out;
}

TEST(KimiWire, ReadsRecords) {
  auto entries = parse_kimi_wire_text(join({
      prompt({{{"text", "he"}}, {{"type", "image"}}, {{"text", "llo"}}}),
      prompt({{{"type", "image"}}}),
      prompt({{{"text", "x"}}}, "system"),
      Json{{"type", "turn.prompt"}, {"origin", {{"kind", "user"}}}, {"input", "not an array"}}.dump(),
      part("text", "text", ""),
      part("think", "think", "hmm"),
      part("text", "text", "answer"),
      call("t1", "Write", {{"path", "a.txt"}, {"file_path", "old"}, {"content", "c"}}),
      call("t2", "Shell", {{"path", "kept"}}),
      loop({{"type", "tool.call"}}),
      result("t1", "ok", "true"),
      "garbage",
      R"({"type":"other"})",
  }));
  std::vector<KimiWireEntry> want = {
      kimi::UserPrompt{"hello"},
      kimi::Think{"hmm"},
      kimi::Text{"answer"},
      kimi::ToolCall{"t1", "Write", {{"file_path", "a.txt"}, {"content", "c"}}},
      kimi::ToolCall{"t2", "Shell", {{"path", "kept"}}},
      kimi::ToolCall{"", "", nullptr},
      kimi::ToolResult{"t1", "ok", false},  // isError counts only as the value true
  };
  EXPECT_EQ(entries, want);
}

TEST(KimiWire, EntriesToHistory) {
  std::vector<KimiWireEntry> wire = {
      kimi::ToolResult{"early", "lost", true},
      kimi::UserPrompt{"go"},
      kimi::Think{"plan"},
      kimi::ToolCall{"t", "Read", {{"file_path", "a"}}},
      kimi::ToolCall{"t", "Read", {{"file_path", "b"}}},
      kimi::ToolResult{"t", "B", true},
      kimi::ToolCall{"early", "Shell", nullptr},
      kimi::Text{"done"},
  };
  auto plain = kimi_entries_to_history(wire, std::nullopt);
  std::vector<HistoryEntry> want = {
      hist::User{"go", {seg::Text{"go"}}, std::nullopt, std::nullopt},
      hist::Thinking{"plan", std::nullopt, std::nullopt, std::nullopt},
      hist::ToolCall{"t", "Read", RawJson{R"({"file_path":"a"})"}, std::nullopt, false, std::nullopt},
      hist::ToolCall{"t", "Read", RawJson{R"({"file_path":"b"})"}, "B", true, std::nullopt},
      hist::ToolCall{"early", "Shell", RawJson{"null"}, std::nullopt, false, std::nullopt},
      hist::Assistant{"done", std::nullopt},
  };
  EXPECT_EQ(plain, want);

  auto child = kimi_entries_to_history(wire, std::string("agent-call"));
  EXPECT_EQ(std::get<hist::User>(child[0]).text, "go");
  EXPECT_EQ(std::get<hist::Thinking>(child[1]).parent_tool_use_id, "agent-call");
  EXPECT_EQ(std::get<hist::ToolCall>(child[2]).parent_tool_use_id, "agent-call");
  EXPECT_EQ(std::get<hist::Assistant>(child[5]).parent_tool_use_id, "agent-call");
}

TEST(KimiWire, FilesOnDisk) {
  TempDir dir;
  EXPECT_TRUE(parse_kimi_wire_history(dir.path() / "agents" / "main" / "wire.jsonl").empty());
  write_file(dir.path() / "bad.jsonl", prompt({{{"text", "a"}}}) + "\n\xff\xfe\n");
  EXPECT_TRUE(parse_kimi_wire_history(dir.path() / "bad.jsonl").empty());
  write_file(dir.path() / "wire.jsonl", prompt({{{"text", "a"}}}) + "\n");
  EXPECT_EQ(parse_kimi_wire_history(dir.path() / "wire.jsonl").size(), 1u);
}

}  // namespace
}  // namespace tw::session
