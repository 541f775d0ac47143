#include "features/bridge/requests/history.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tw::bridge {
namespace {

namespace h = session::hist;

TEST(BridgeHistory, PagesAreCutFromTheNewestEnd) {
  struct Case {
    size_t n;
    std::optional<uint64_t> before;
    uint32_t limit;
    size_t start, end;
    std::optional<uint64_t> next;
  } cases[] = {
      {120, std::nullopt, 50, 70, 120, 70},
      {120, 70, 50, 20, 70, 20},
      {120, 20, 50, 0, 20, std::nullopt},
      {120, std::nullopt, 0, 119, 120, 119},
      {120, 500, 10, 110, 120, 110},
      {0, std::nullopt, 50, 0, 0, std::nullopt},
      {5, 0, 5, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.before.value_or(999)) + " " + std::to_string(c.limit));
    auto p = cut_history_page(c.n, c.before, c.limit);
    EXPECT_EQ(p.start, c.start);
    EXPECT_EQ(p.end, c.end);
    EXPECT_EQ(p.has_more, c.start > 0);
    EXPECT_EQ(p.next_before_ord, c.next);
  }
}

TEST(BridgeHistory, EntriesBecomeDeviceSegments) {
  h::ToolCall with_result{"tu1", "Bash", session::RawJson::from(Json{{"command", "ls"}}), std::string(""), true, "p"};
  h::ToolCall without{"tu2", "Read", session::RawJson::from(Json::object()), std::nullopt, false, std::nullopt};
  h::ContextInjection ci{"L", "src", {{"a", "x"}, {"b", "y"}}, "ignored"};
  h::ContextInjection empty_ci{"L", "src", {}, "body"};
  std::vector<session::HistoryEntry> entries = {
      h::User{"hi", {}, std::nullopt, std::nullopt},
      h::User{"look", {session::seg::Audio{"/a.wav", "a", 1500, 42, "t"}}, std::nullopt, std::nullopt},
      h::Assistant{"ok", std::nullopt},
      h::Assistant{"sub", "parent"},
      with_result,
      without,
      h::ToolAsk{"answered"},
      h::Thinking{"hmm", std::nullopt, std::nullopt, std::nullopt},
      h::SystemNote{"note"},
      ci,
      empty_ci,
      h::SubAgentPromptInjected{"go", "p2"},
  };
  auto page = bridge_history_page(entries, 40 - 40, entries.size());
  std::vector<std::string> got;
  for (const auto& s : page) got.push_back(s.dump());
  std::vector<std::string> want = {
      R"({"kind":"user_message","ord":0,"text":"hi"})",
      R"({"kind":"user_message","ord":1,"segments":[{"absPath":"/a.wav","bytes":42,"durationMs":1500,"kind":"audio","name":"a","transcript":"t"}],"text":"look"})",
      R"({"kind":"assistant_text","ord":2,"text":"ok"})",
      R"({"kind":"assistant_text","ord":3,"parentToolUseId":"parent","text":"sub"})",
      R"({"input":{"command":"ls"},"kind":"tool_use","name":"Bash","ord":4,"parentToolUseId":"p","tool_use_id":"tu1"})",
      R"({"content":"","is_error":true,"kind":"tool_result","ord":4,"parentToolUseId":"p","tool_use_id":"tu1"})",
      R"({"input":{},"kind":"tool_use","name":"Read","ord":5,"tool_use_id":"tu2"})",
      R"({"kind":"ask_answered","ord":6,"text":"answered"})",
      R"({"kind":"thinking","ord":7,"text":"hmm"})",
      R"({"kind":"system_note","ord":8,"text":"note"})",
      R"({"kind":"system_note","ord":9,"text":"【L】\na\nx\n\nb\ny"})",
      R"({"kind":"system_note","ord":10,"text":"【L】\nbody"})",
      R"({"kind":"sub_agent_prompt_injected","ord":11,"parentToolUseId":"p2","text":"go"})",
  };
  EXPECT_EQ(got, want);
  // A page starting later stamps its own positions; a transcript carries none.
  auto later = bridge_history_page(entries, 4, 6);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0]["ord"], 4);
  EXPECT_EQ(later[2]["ord"], 5);
  for (const auto& s : bridge_transcript_segments(entries)) EXPECT_FALSE(s.contains("ord"));
  EXPECT_TRUE(bridge_transcript_segments({}).empty());
}

TEST(BridgeHistory, SnapshotLeavesOutWhatIsAbsent) {
  auto page = cut_history_page(0, std::nullopt, 50);
  Json bare = bridge_task_snapshot(9, {}, page, std::nullopt, std::nullopt, std::nullopt, {}, {});
  EXPECT_EQ(bare.dump(), R"({"hasMore":false,"items":[],"nextBeforeOrd":null,"taskId":9})");
  Json full = bridge_task_snapshot(9, {Json{{"kind", "x"}}}, cut_history_page(100, std::nullopt, 10), "running",
                                   Json{{"kind", "permission_request"}}, Json{{"output_tokens", 3}}, {Json::object()},
                                   {Json::object()});
  EXPECT_EQ(full["nextBeforeOrd"], 90);
  EXPECT_EQ(full["status"], "running");
  for (const char* k : {"pendingControl", "usage", "workflowRuns", "bgTasks"}) EXPECT_TRUE(full.contains(k)) << k;
}

}  // namespace
}  // namespace tw::bridge
