#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/codex/history.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::session {
namespace {

TEST(CodexExecScript, FindsToolCallsInScriptText) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<ExecScriptCall> want;
  };
  std::vector<Case> cases = {
      {"constant declared after the call",
       "await tools.apply_patch(PATCH);\nconst PATCH = \"*** Begin Patch\\n*** Add File: a\\n+x\\n*** End Patch\";",
       {ExecApplyPatch{"*** Begin Patch\n*** Add File: a\n+x\n*** End Patch"}}},
      {"unknown constant", "tools.apply_patch(NOPE)", {}},
      {"expression kept as text", "tools.apply_patch(A + B)", {ExecApplyPatch{"A + B"}}},
      {"single-quoted literal", "tools.apply_patch('p\\tq')", {ExecApplyPatch{"p\tq"}}},
      {"object literal with unquoted keys",
       "tools.shell_command({command: \"ls -la\", workdir: \"/w\"})",
       {ExecShellCommand{"ls -la", "/w", std::nullopt}}},
      {"JSON argument with time-out", R"(tools.shell_command({"command":"make","timeout_ms":500}))",
       {ExecShellCommand{"make", std::nullopt, 500}}},
      {"negative and fractional time-outs dropped",
       R"(tools.shell_command({"command":"a","timeout_ms":-1}); tools.shell_command({"command":"b","timeout_ms":1.5}))",
       {ExecShellCommand{"a", std::nullopt, std::nullopt}, ExecShellCommand{"b", std::nullopt, std::nullopt}}},
      {"single-quoted object values are not read", "tools.shell_command({command: 'ls'})", {}},
      {"bracket inside a double-quoted string", R"x(tools.shell_command({"command":"echo )"}))x",
       {ExecShellCommand{"echo )", std::nullopt, std::nullopt}}},
      {"non-ASCII survives conversion", "tools.shell_command({command: \"echo 你好\"})",
       {ExecShellCommand{"echo 你好", std::nullopt, std::nullopt}}},
      {"unclosed call keeps earlier ones", "tools.update_plan({}); tools.shell_command({\"command\":\"x\"",
       {ExecUpdatePlan{}}},
      {"other tools ignored", "tools.view_image({path: \"a\"}); tools.update_plan(anything)", {ExecUpdatePlan{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_codex_exec_call(c.script), c.want);
  }
}

TEST(CodexExecScript, ClosingBracketInSingleQuotesEndsTheArgument) {
  auto calls = normalize_codex_exec_call("tools.apply_patch('a)b')");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<ExecApplyPatch>(calls[0]).patch, "'a");
}

TEST(ApplyPatchText, ParsesSectionsAndHunks) {
  std::string patch =
      "*** Begin Patch\n*** Update File: a.txt\n*** Move to: b.txt\n@@\n-x\n+y\n*** End Patch";
  std::vector<PatchFileOp> want = {{"a.txt", PatchOpKind::kUpdate, "b.txt", "@@\n-x\n+y\n"}};
  EXPECT_EQ(parse_apply_patch_text(patch), want);
  std::string crlf = patch;
  for (size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.insert(p, "\r");
  EXPECT_EQ(parse_apply_patch_text(crlf), want);
  EXPECT_EQ(parse_unified_diff_hunks(want[0].body), (std::vector<DiffHunk>{{"x", "y"}}));

  EXPECT_TRUE(parse_apply_patch_text("*** Begin Patch\n*** End Patch").empty());
  auto ops = parse_apply_patch_text("junk\n*** Move to: z\n*** Add File: n\n*** Move to: q\n+1\n*** Delete File: d\nrest\n");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], (PatchFileOp{"n", PatchOpKind::kAdd, std::nullopt, "+1\n"}));
  EXPECT_EQ(ops[1], (PatchFileOp{"d", PatchOpKind::kDelete, std::nullopt, "rest\n"}));
}

TEST(ApplyPatchText, InvalidHunksAreDroppedWhole) {
  auto hunks = parse_unified_diff_hunks("@@\n-a\n\\ No newline\n@@ ctx\n a\n\n+b\n@@\n");
  EXPECT_EQ(hunks, (std::vector<DiffHunk>{{"a\n", "a\n\nb"}}));
}

TEST(ApplyPatchText, SplitTextLines) {
  struct Case {
    std::string name, body;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"crlf", "+a\r\n+b\r\n", "a\nb"},
      {"empty", "", ""},
      {"lone line feed", "\n", ""},
      {"lone plus", "+", ""},
      {"empty line between", "+a\n\n+b\n", std::nullopt},
      {"line without plus", "+a\nb\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_text_lines(c.body), c.want);
  }
}

TEST(ApplyPatchText, ToolCallsPerFileAndHunk) {
  std::string patch =
      "*** Begin Patch\n*** Update File: u.txt\n@@\n-a\n+b\n@@\n-c\n+d\n*** Add File: n.txt\n+hi\n"
      "*** Delete File: gone.txt\n*** Add File: bad.txt\nno plus\n*** Update File: v.txt\n*** Move to: w.txt\n@@\n-1\n+2\n*** End Patch\n";
  auto pairs = apply_patch_tool_calls("c1", patch);
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0].first, "c1:f0:h0");
  EXPECT_EQ(pairs[0].second, (Json{{"file_path", "u.txt"}, {"old_string", "a"}, {"new_string", "b"}, {"mapped_kind", "edit"}}));
  EXPECT_EQ(pairs[1].first, "c1:f0:h1");
  EXPECT_EQ(pairs[2].first, "c1:f1:h0");
  EXPECT_EQ(pairs[2].second, (Json{{"file_path", "n.txt"}, {"content", "hi"}, {"mapped_kind", "write"}}));
  EXPECT_EQ(pairs[3].second, (Json{{"file_path", "gone.txt"}, {"mapped_kind", "delete"}}));
  EXPECT_EQ(pairs[4].first, "c1:f3:h0");
  EXPECT_EQ(pairs[4].second, (Json{{"path", "bad.txt"}, {"diff", "no plus\n"}}));
  EXPECT_EQ(pairs[5].second["file_path"], "w.txt");
}

TEST(CodexOutputs, ExitCodeLine) {
  struct Case {
    std::string text;
    bool want;
  };
  std::vector<Case> cases = {
      {"Exit code: 1\nOutput:\nboom", true},
      {"Exit code: 0\nOutput:\n", false},
      {"Exit code:\nOutput:", false},
      {"Exit code: abc", false},
      {"Exit code: -2 (signal)", true},
      {"Exit code: 0\nExit code: 1", false},
      {"noise\r\nExit code: 3\r\n", true},
      {"Exit code: 99999999999999999999", false},
      {"no such line", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_nonzero_exit_code(c.text), c.want);
  }
}

}  // namespace
}  // namespace tw::session
