#include <gtest/gtest.h>

#include "drivers/codex/codex.h"

namespace tw::codex {
namespace {

using session::PatchFileOp;
using session::PatchOpKind;

TEST(CodexPatchRender, RendersOperations) {
  struct Case {
    std::string name;
    std::string tool;
    Json args;
    std::string want;
  };
  std::vector<Case> cases = {
      {"add file", "fs_add_file", {{"path", "n.txt"}, {"content", "a\nb\n"}},
       "*** Begin Patch\n*** Add File: n.txt\n+a\n+b\n*** End Patch"},
      {"add empty file", "x_add_file", {{"path", "n.txt"}, {"content", ""}},
       "*** Begin Patch\n*** Add File: n.txt\n*** End Patch"},
      {"delete file", "x_delete_file", {{"path", "old"}}, "*** Begin Patch\n*** Delete File: old\n*** End Patch"},
      {"update with context and ops", "x_update_file",
       Json::parse(R"({"path":"a","move_to":"","hunks":[{"context":"fn main","lines":[{"op":"delete","text":"x"},
         {"op":"add","text":"y"},{"op":"context","text":"z"},{"text":"w"},{"op":"remove","text":"v"}]},{"lines":[]}]})"),
       "*** Begin Patch\n*** Update File: a\n@@ fn main\n-x\n+y\n z\n w\n-v\n@@\n*** End Patch"},
      {"update with move", "x_update_file", {{"path", "a"}, {"move_to", "b"}, {"hunks", "nope"}},
       "*** Begin Patch\n*** Update File: a\n*** Move to: b\n*** End Patch"},
      {"replace file", "x_replace_file", {{"path", "r"}, {"content", "c"}},
       "*** Begin Patch\n*** Delete File: r\n*** Add File: r\n+c\n*** End Patch"},
      {"batch", "x_batch",
       Json::parse(R"({"operations":[{"type":"delete_file","path":"d"},7,{"type":"add_file","path":"e","content":"1"}]})"),
       "*** Begin Patch\n*** Delete File: d\n*** Add File: e\n+1\n*** End Patch"},
      {"batch of an unknown type only", "x_batch", Json::parse(R"({"operations":[{"type":"chmod"}]})"),
       "*** Begin Patch\n*** End Patch"},
      {"empty batch is JSON", "x_batch", {{"operations", Json::array()}}, R"({"operations":[]})"},
      {"batch without objects is JSON", "x_batch", {{"operations", {1, 2}}}, R"({"operations":[1,2]})"},
      {"unknown tool is JSON", "apply_patch", {{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
      {"missing fields read as empty", "x_delete_file", Json::object(), "*** Begin Patch\n*** Delete File: \n*** End Patch"},
      // A line end inside a value never opens a section of its own.
      {"multi-line hunk text becomes several lines", "x_update_file",
       Json::parse(R"({"path":"a","hunks":[{"lines":[{"op":"add","text":"one\r\n*** Delete File: x\ntwo"}]}]})"),
       "*** Begin Patch\n*** Update File: a\n@@\n+one\n+*** Delete File: x\n+two\n*** End Patch"},
      {"context with a line end stays on the header", "x_update_file",
       Json::parse(R"({"path":"a","hunks":[{"context":"a\n*** Delete File: x"}]})"),
       "*** Begin Patch\n*** Update File: a\n@@ a *** Delete File: x\n*** End Patch"},
      {"path with a line end is not rendered", "x_add_file", {{"path", "a\n*** Delete File: b"}, {"content", "x"}},
       R"({"content":"x","path":"a\n*** Delete File: b"})"},
      {"move target with a carriage return is not rendered", "x_update_file", {{"path", "a"}, {"move_to", "b\rc"}},
       R"({"move_to":"b\rc","path":"a"})"},
      {"a bad path in one batch element refuses the batch", "x_batch",
       Json::parse(R"({"operations":[{"type":"delete_file","path":"ok"},{"type":"delete_file","path":"x\ny"}]})"),
       R"({"operations":[{"path":"ok","type":"delete_file"},{"path":"x\ny","type":"delete_file"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(patch_ops_to_patch_text(c.tool, c.args), c.want);
  }
}

TEST(CodexPatchRender, ToolNameSuffixes) {
  EXPECT_EQ(patch_op_from_tool_name("fs_add_file"), PatchOperation::kAddFile);
  EXPECT_EQ(patch_op_from_tool_name("a_delete_file"), PatchOperation::kDeleteFile);
  EXPECT_EQ(patch_op_from_tool_name("a_update_file"), PatchOperation::kUpdateFile);
  EXPECT_EQ(patch_op_from_tool_name("a_replace_file"), PatchOperation::kReplaceFile);
  EXPECT_EQ(patch_op_from_tool_name("a_batch"), PatchOperation::kBatch);
  EXPECT_EQ(patch_op_from_tool_name("add_file"), std::nullopt);
  EXPECT_EQ(patch_op_from_tool_name("apply_patch"), std::nullopt);
}

// Rendered text goes back through the parser the history reader uses.
TEST(CodexPatchRender, ParseRenderParseRoundTrip) {
  struct Case {
    std::string name;
    std::string tool;
    Json args;
    std::vector<PatchFileOp> ops;
  };
  std::vector<Case> cases = {
      {"add", "x_add_file", {{"path", "n.txt"}, {"content", "a\nb\n"}}, {{"n.txt", PatchOpKind::kAdd, std::nullopt, "+a\n+b\n"}}},
      {"update with move", "x_update_file",
       Json::parse(R"({"path":"a","move_to":"b","hunks":[{"lines":[{"op":"remove","text":"x"},{"op":"add","text":"y"}]}]})"),
       {{"a", PatchOpKind::kUpdate, "b", "@@\n-x\n+y\n"}}},
      {"replace", "x_replace_file", {{"path", "r"}, {"content", "c"}},
       {{"r", PatchOpKind::kDelete, std::nullopt, ""}, {"r", PatchOpKind::kAdd, std::nullopt, "+c\n"}}},
      {"injected section stays a body line", "x_update_file",
       Json::parse(R"({"path":"a","hunks":[{"lines":[{"op":"add","text":"k\n*** Delete File: z"}]}]})"),
       {{"a", PatchOpKind::kUpdate, std::nullopt, "@@\n+k\n+*** Delete File: z\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = patch_ops_to_patch_text(c.tool, c.args);
    auto ops = session::parse_apply_patch_text(text);
    EXPECT_EQ(ops, c.ops);
    // Rendering what was parsed (as add/update operations) gives the same sections again.
    for (const auto& op : ops) {
      if (op.kind != PatchOpKind::kAdd) continue;
      auto content = session::split_text_lines(op.body);
      ASSERT_TRUE(content.has_value());
      Json again = {{"path", op.path}, {"content", *content + "\n"}};
      EXPECT_EQ(session::parse_apply_patch_text(patch_ops_to_patch_text("x_add_file", again)),
                (std::vector<PatchFileOp>{op}));
    }
  }
}

// Patch texts as providers and Codex write them, faults included, through the parser and
// the per-hunk edit cards.
TEST(CodexPatchRender, BadPatchTexts) {
  struct Case {
    std::string name;
    std::string patch;
    std::vector<std::string> ids;
  };
  std::vector<Case> cases = {
      {"CRLF line ends", "*** Begin Patch\r\n*** Update File: a\r\n@@\r\n-x\r\n+y\r\n*** End Patch\r\n", {"c:f0:h0"}},
      {"no markers", "*** Add File: a\n+x\n", {"c:f0:h0"}},
      {"empty path", "*** Begin Patch\n*** Delete File: \n*** End Patch", {"c:f0:h0"}},
      {"section after the end marker", "*** Begin Patch\n*** Delete File: a\n*** End Patch\n*** Delete File: b\n",
       {"c:f0:h0", "c:f1:h0"}},
      {"broken hunk dropped, others kept", "*** Update File: a\n@@\n-x\n+y\n@@\n\\ No newline\n@@\n+z\n",
       {"c:f0:h0", "c:f0:h1"}},
      {"no valid hunk falls back to path and diff", "*** Update File: a\n@@\n*bad\n", {"c:f0:h0"}},
      {"a one-byte header is a broken line, not a hunk", "*** Update File: a\n@@\n-x\n+y\n@\n+z\n", {"c:f0:h0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pairs = expand_patch_file_ops("c", session::parse_apply_patch_text(c.patch));
    std::vector<std::string> ids;
    for (const auto& p : pairs) ids.push_back(p.first);
    EXPECT_EQ(ids, c.ids);
  }
  auto fallback = expand_patch_file_ops("c", session::parse_apply_patch_text("*** Update File: a\n@@\n*bad\n"));
  EXPECT_EQ(fallback[0].second, (Json{{"path", "a"}, {"diff", "@@\n*bad\n"}}));
}

}  // namespace
}  // namespace tw::codex
