#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/core/core.h"
#include "drivers/claude/session_files.h"
#include "session/files.h"
#include "session/test_util.h"

namespace tw::session {
namespace {

using testing::list_dir;
using testing::read_file;
using testing::ScopedHome;
using testing::TempDir;
using testing::write_file;

const Clock kClock = [] { return int64_t{42}; };

std::string user(const std::string& prompt, const std::string& text) {
  return R"({"type":"user","promptId":")" + prompt + R"(","message":{"content":")" + text + R"("}})";
}
std::string tool_use(const std::string& id) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id + R"(","name":"Task","input":{}}]}})";
}

// Three real user messages, each followed by a sub-agent launch, with lines that are
// not user messages in between.
std::string three_turns() {
  return user("p0", "zero") + "\n" + tool_use("t0") + "\n" +
         R"({"type":"user","promptId":"p0","message":{"content":[{"type":"tool_result","tool_use_id":"t0","content":"ok"}]}})" +
         "\n" + R"({"type":"user","promptId":"m","isMeta":true,"message":{"content":"meta"}})" + "\n" +
         R"({"type":"user","promptId":"i","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})" +
         "\n" + user("p1", "one") + "\n" + tool_use("t1") + "\n" + user("p2", "two") + "\n" + tool_use("t2") + "\n";
}

TEST(SessionMutation, CountAndPromptIds) {
  TempDir tmp;
  fs::path p = tmp.path() / "s.jsonl";
  EXPECT_EQ(count_user_messages(p), 0u);
  EXPECT_TRUE(read_prompt_ids(p).empty());
  write_file(p, three_turns() + "garbage\n" +
                    R"({"type":"user","promptId":"c","message":{"content":"<local-command-stdout>Compacted it all down</local-command-stdout>"}})" +
                    "\n" + R"({"type":"user","promptId":"sc","isSidechain":true,"message":{"content":"side"}})");
  EXPECT_EQ(count_user_messages(p), 3u);
  EXPECT_EQ(read_prompt_ids(p), (std::set<std::string>{"p0", "m", "i", "p1", "p2", "c", "sc"}));
}

TEST(SessionMutation, RewindCutsBeforeTheMessageAfterABackup) {
  TempDir tmp;
  fs::path p = tmp.path() / "s.jsonl";
  std::string crlf = user("p0", "zero") + "\r\n" + tool_use("t0") + "\r\n" + user("p1", "one") + "\r\n" + tool_use("t1");
  write_file(p, crlf);
  RewindOutcome out = rewind_transcript(p, 1, kClock);
  EXPECT_EQ(out.backup_path, tmp.path() / "s.jsonl.bak.42");
  EXPECT_EQ(read_file(out.backup_path), crlf);
  EXPECT_EQ(read_file(p), user("p0", "zero") + "\r\n" + tool_use("t0") + "\r\n");
  EXPECT_EQ(out.kept_tool_use_ids, std::set<std::string>{"t0"});

  write_file(p, three_turns());
  try {
    rewind_transcript(p, 3, kClock);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kIndexOutOfRange);
    EXPECT_EQ(std::string(e.what()), "index out of range: user_message_index=3 of 3");
  }
  EXPECT_EQ(read_file(p), three_turns());
  EXPECT_EQ(list_dir(tmp.path()), (std::vector<std::string>{"s.jsonl", "s.jsonl.bak.42"}));
}

TEST(SessionMutation, Rollback) {
  TempDir tmp;
  fs::path p = tmp.path() / "s.jsonl";
  std::string a = user("p1", "a"), b = user("p1", "b"), c = user("p2", "c");
  std::string none = R"({"type":"summary"})";
  struct Case {
    std::string name;
    std::string text;
    std::set<std::string> keep;
    std::string after;
    RollbackOutcome outcome;
  };
  std::vector<Case> cases = {
      {"drops the running prompt", a + "\n" + b + "\n" + c + "\n" + none, {"p1"}, a + "\n" + b + "\n" + none + "\n",
       {true, true}},
      {"empty keep drops every prompt line", a + "\r\n" + none + "\n", {}, none + "\n", {true, false}},
      {"broken line goes even when all prompts stay", a + "\nnot json\n", {"p1"}, a + "\n", {true, true}},
      {"nothing dropped leaves the file alone", a + "\n\n" + none, {"p1"}, a + "\n\n" + none, {false, true}},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    write_file(p, cs.text);
    ::chmod(p.c_str(), 0600);
    auto before = fs::last_write_time(p);
    RollbackOutcome got = rollback_jsonl(p, cs.keep);
    EXPECT_EQ(got.rewritten, cs.outcome.rewritten);
    EXPECT_EQ(got.earlier_prompts_kept, cs.outcome.earlier_prompts_kept);
    EXPECT_EQ(read_file(p), cs.after);
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600));
    if (!cs.outcome.rewritten) { EXPECT_EQ(fs::last_write_time(p), before); }
  }
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"s.jsonl"});
  RollbackOutcome missing = rollback_jsonl(tmp.path() / "none.jsonl", {"p"});
  EXPECT_FALSE(missing.rewritten);
}

TEST(SessionMutation, CleanupPutsOrphansAsideAndDeletesNothing) {
  TempDir tmp;
  fs::path d = tmp.path();
  write_file(d / "a.meta.json", R"({"toolUseId":"t1"})");
  write_file(d / "a.jsonl", "x");
  write_file(d / "b.meta.json", R"({"toolUseId":"t2"})");
  write_file(d / "b.jsonl", "x");
  write_file(d / "c.meta.json", R"({"name":"c"})");
  EXPECT_EQ(cleanup_orphan_subagents(d, {"t1"}, kClock), 2u);
  EXPECT_EQ(list_dir(d), (std::vector<std::string>{"a.jsonl", "a.meta.json", "b.jsonl.bak.42", "b.meta.json.bak.42",
                                                   "c.meta.json"}));
  EXPECT_EQ(cleanup_orphan_subagents(d / "missing", {}, kClock), 0u);
}

class ForkTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  ScopedHome home_{tmp_.path()};
  SessionFiles src_ = claude_session_files(false, "/repo", "old");
  SessionFiles dst_ = claude_session_files(false, "/repo", "new");

  void SetUp() override {
    write_file(src_.transcript, three_turns());
    write_file(src_.sidecar, R"({"v":1,"ordinal":0,"ts_ms":1,"segments":[]})"
                             "\n"
                             R"({"v":1,"ordinal":1,"ts_ms":1,"segments":[]})"
                             "\n");
    write_file(src_.subagents_dir / "agent-a.meta.json", R"({"toolUseId":"t0"})");
    write_file(src_.subagents_dir / "agent-a.jsonl", "{}");
    write_file(src_.subagents_dir / "agent-b.meta.json", R"({"toolUseId":"t2"})");
    write_file(src_.subagents_dir / "agent-b.jsonl", "{}");
  }
};

TEST_F(ForkTest, ThroughTheFirstMessageCutsTheCopyOnly) {
  fork_claude_session_files(src_, dst_, 0, kClock);
  std::string original = three_turns();
  std::string kept = original.substr(0, original.find(user("p1", "one")));
  EXPECT_EQ(read_file(dst_.transcript), kept);
  EXPECT_EQ(read_file(dst_.sidecar), R"({"v":1,"ordinal":0,"ts_ms":1,"segments":[]})"
                                     "\n");
  EXPECT_EQ(list_dir(dst_.subagents_dir),
            (std::vector<std::string>{"agent-a.jsonl", "agent-a.meta.json", "agent-b.jsonl.bak.42",
                                      "agent-b.meta.json.bak.42"}));
  // The rewind's backup of the copy is gone; the source is untouched.
  EXPECT_EQ(list_dir(dst_.transcript.parent_path()),
            (std::vector<std::string>{"new", "new.jsonl", "new.segments.jsonl", "old", "old.jsonl",
                                      "old.segments.jsonl"}));
  EXPECT_EQ(read_file(src_.transcript), original);
  EXPECT_EQ(list_dir(src_.subagents_dir),
            (std::vector<std::string>{"agent-a.jsonl", "agent-a.meta.json", "agent-b.jsonl", "agent-b.meta.json"}));
}

TEST_F(ForkTest, ThroughTheLastMessageKeepsEverything) {
  for (uint64_t through : {uint64_t{2}, UINT64_MAX}) {
    SCOPED_TRACE(through);
    fork_claude_session_files(src_, dst_, through, kClock);
    EXPECT_EQ(read_file(dst_.transcript), three_turns());
    EXPECT_EQ(list_dir(dst_.subagents_dir), list_dir(src_.subagents_dir));
  }
}

TEST_F(ForkTest, RefusesBadIdsMissingSourcesAndLinksOut) {
  for (std::string id : std::vector<std::string>{"", ".", "..", "a/b", "../x", "a\\b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(claude_session_files(false, "/repo", id), AppError);
  }
  EXPECT_THROW(fork_claude_session_files(claude_session_files(false, "/repo", "none"), dst_, 0, kClock), AppError);
  EXPECT_THROW(fork_claude_session_files(src_, src_, 0, kClock), AppError);

  // A link in the sub-agent folder that leads outside is not followed into the copy.
  TempDir outside;
  write_file(outside.path() / "secret.txt", "s");
  fs::create_directory_symlink(outside.path(), src_.subagents_dir / "escape");
  fork_claude_session_files(src_, dst_, 2, kClock);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_.subagents_dir / "escape")));
  EXPECT_EQ(list_dir(outside.path()), std::vector<std::string>{"secret.txt"});
}

}  // namespace
}  // namespace tw::session
