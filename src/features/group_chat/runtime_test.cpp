// The queue discipline and the mention reader, as tables of cases.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "features/group_chat/runtime.h"

namespace tw::group_chat {
namespace {

using K = GroupAction::Kind;

TEST(ParseMentions, Table) {
  const RosterPairs roster = {{"a", "Anna"}, {"b", "Annabel"}, {"o", "Bob"}, {"l", "李·雷"}, {"z", "张三"}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
    bool all;
  } cases[] = {
      {"longer name wins", "@Annabel hi", {"b"}, false},
      {"shorter name with a comma", "@Anna, hi", {"a"}, false},
      {"both names followed by a letter", "@Annabelle", {}, false},
      {"order of first mention, no repeats", "@Bob then @Anna and @Bob.", {"o", "a"}, false},
      {"everyone at the end", "go @所有人", {}, true},
      {"everyone then a name", "@所有人 and @Bob", {"o"}, true},
      {"everyone followed by a CJK character", "@所有人们", {}, false},
      {"everyone followed by a letter", "@所有人x", {}, false},
      {"name followed by CJK text", "@Bob你好", {}, false},
      {"name followed by CJK punctuation", "@Bob，你好", {"o"}, false},
      {"name followed by a digit", "@Bob2", {}, false},
      {"name followed by -", "@Bob-x", {}, false},
      {"name followed by _", "@Bob_x", {}, false},
      {"name followed by ·", "@Bob·x", {}, false},
      {"name with a middle dot", "@李·雷 好", {"l"}, false},
      {"CJK name at the end", "交给@张三", {"z"}, false},
      {"case-sensitive", "@bob ", {}, false},
      {"not on the roster", "@Carol ", {}, false},
      {"bare at signs", "@ @@Bob", {"o"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MentionSet m = parse_mentions(c.text, roster);
    EXPECT_EQ(m.ids, c.ids);
    EXPECT_EQ(m.all, c.all);
  }
}

GroupRuntime runtime(std::vector<std::string> roster, uint32_t limit = 10) {
  GroupRuntime rt;
  rt.group_id = 1;
  rt.relay_limit = limit;
  set_runtime_roster(rt, std::move(roster));
  return rt;
}

std::vector<std::vector<std::string>> batches(const GroupRuntime& rt) {
  std::vector<std::vector<std::string>> out;
  for (const auto& b : rt.queue) out.emplace_back(b.members.begin(), b.members.end());
  return out;
}

std::vector<std::string> started(const Actions& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) if (a.kind == K::kStartTurn) out.push_back(a.text);
  return out;
}

TEST(RoundStart, Cases) {
  {
    SCOPED_TRACE("everyone while b runs");
    auto rt = runtime({"a", "b", "c"});
    rt.running["b"] = 99;
    Actions act;
    enqueue_round(rt, {{}, true}, act);
    EXPECT_EQ(batches(rt), (std::vector<std::vector<std::string>>{{"a"}, {"c"}}));
    EXPECT_EQ(started(act), (std::vector<std::string>{"a", "c"}));
  }
  {
    SCOPED_TRACE("everyone while a runs for the batch a, c");
    auto rt = runtime({"a", "c"});
    Actions act;
    enqueue_round(rt, {{"a", "c"}, false}, act);
    EXPECT_EQ(started(act), std::vector<std::string>{"a"});
    act.clear();
    enqueue_round(rt, {{}, true}, act);
    EXPECT_EQ(batches(rt), (std::vector<std::vector<std::string>>{{"a"}, {"c"}}));
    EXPECT_EQ(started(act), std::vector<std::string>{"c"});
  }
  {
    SCOPED_TRACE("ids c, x, c");
    auto rt = runtime({"a", "c"});
    Actions act;
    enqueue_round(rt, {{"c", "x", "c"}, false}, act);
    EXPECT_EQ(batches(rt), (std::vector<std::vector<std::string>>{{"c"}}));
  }
  {
    SCOPED_TRACE("ids b, a while b runs for an earlier batch");
    auto rt = runtime({"a", "b"});
    Actions act;
    enqueue_round(rt, {{"b"}, false}, act);
    act.clear();
    enqueue_round(rt, {{"b", "a"}, false}, act);
    EXPECT_TRUE(act.empty());
    EXPECT_EQ(batches(rt), (std::vector<std::vector<std::string>>{{"b"}, {"b", "a"}}));
    // b's first turn ends: its batch goes, the waiting batch starts b again.
    relay_mentions(rt, "b", {}, act);
    EXPECT_EQ(started(act), std::vector<std::string>{"b"});
    EXPECT_EQ(rt.running.at("b"), 1u);
  }
  {
    SCOPED_TRACE("a round after a stop starts again; no targets still resets");
    auto rt = runtime({"a"});
    Actions act;
    enqueue_round(rt, {{"a"}, false}, act);
    stop_all_members(rt, act);
    rt.relay_count = 5;
    rt.limit_notice_sent = true;
    act.clear();
    enqueue_round(rt, {}, act);
    EXPECT_FALSE(rt.stopped);
    EXPECT_EQ(rt.relay_count, 0u);
    EXPECT_FALSE(rt.limit_notice_sent);
    enqueue_round(rt, {{"a"}, false}, act);
    EXPECT_EQ(started(act), std::vector<std::string>{"a"});
  }
  {
    SCOPED_TRACE("a removed member's queued turns go; its running turn stays");
    auto rt = runtime({"a", "b", "c"});
    Actions act;
    enqueue_round(rt, {{"b", "c"}, false}, act);
    enqueue_round(rt, {{"a", "b"}, false}, act);
    set_runtime_roster(rt, {"a", "c"});
    EXPECT_EQ(batches(rt), (std::vector<std::vector<std::string>>{{"c"}, {"a"}}));
    EXPECT_TRUE(rt.running.contains("b"));
  }
}

TEST(Relay, Cases) {
  {
    SCOPED_TRACE("mentions Bob then Alice: one batch in that order");
    auto rt = runtime({"a", "o", "l"});
    Actions act;
    enqueue_round(rt, {{"a"}, false}, act);
    act.clear();
    relay_mentions(rt, "a", {{"o", "l"}, false}, act);
    EXPECT_EQ(batches(rt), (std::vector<std::vector<std::string>>{{"o", "l"}}));
    EXPECT_EQ(started(act), std::vector<std::string>{"o"});
    act.clear();
    relay_mentions(rt, "o", {}, act);
    EXPECT_EQ(started(act), std::vector<std::string>{"l"});
    EXPECT_EQ(rt.relay_count, 2u);
  }
  {
    SCOPED_TRACE("limit 2 with three mentioned: two queued, one notice, then nothing");
    auto rt = runtime({"a", "b", "c", "d"}, 2);
    Actions act;
    enqueue_round(rt, {{"a"}, false}, act);
    act.clear();
    relay_mentions(rt, "a", {{"b", "c", "d"}, false}, act);
    EXPECT_EQ(batches(rt), (std::vector<std::vector<std::string>>{{"b", "c"}}));
    EXPECT_EQ(act, (Actions{{K::kNotice, "已达接力上限(2),后续 @ 接力已忽略;发送新消息可重新开始。"}, {K::kStartTurn, "b"}}));
    act.clear();
    relay_mentions(rt, "b", {{"a"}, false}, act);
    EXPECT_EQ(act, (Actions{{K::kStartTurn, "c"}}));
  }
  {
    SCOPED_TRACE("limit 0: the first mention posts the notice");
    auto rt = runtime({"a", "b"}, 0);
    Actions act;
    enqueue_round(rt, {{"a"}, false}, act);
    act.clear();
    relay_mentions(rt, "a", {{"b"}, false}, act);
    EXPECT_EQ(act, (Actions{{K::kNotice, relay_limit_notice(0)}}));
    EXPECT_TRUE(rt.queue.empty());
  }
  {
    SCOPED_TRACE("queued member adds nothing; running member is queued again; self counts");
    auto rt = runtime({"a", "b", "c"});
    Actions act;
    enqueue_round(rt, {{"a", "b"}, false}, act);  // a runs, b queued behind it
    enqueue_round(rt, {{"c"}, false}, act);        // c runs in its own batch
    act.clear();
    relay_mentions(rt, "c", {{"b", "a", "c"}, false}, act);
    EXPECT_EQ(batches(rt), (std::vector<std::vector<std::string>>{{"a", "b"}, {"a", "c"}}));
    EXPECT_TRUE(act.empty());
  }
  {
    SCOPED_TRACE("everyone: the roster in order, the speaker included");
    auto rt = runtime({"a", "b"});
    Actions act;
    enqueue_round(rt, {{"b"}, false}, act);
    act.clear();
    relay_mentions(rt, "b", {{"a"}, true}, act);
    EXPECT_EQ(batches(rt), (std::vector<std::vector<std::string>>{{"a", "b"}}));
  }
  {
    SCOPED_TRACE("while stopped: out of running and its batch, nothing relayed");
    auto rt = runtime({"a", "b"});
    Actions act;
    enqueue_round(rt, {{"a", "b"}, false}, act);
    rt.stopped = true;
    act.clear();
    relay_mentions(rt, "a", {{"b"}, false}, act);
    EXPECT_TRUE(act.empty());
    EXPECT_TRUE(rt.running.empty());
    EXPECT_EQ(batches(rt), (std::vector<std::vector<std::string>>{{"b"}}));
  }
  {
    SCOPED_TRACE("a failed turn: notice, next of its batch, nothing relayed");
    auto rt = runtime({"a", "b"});
    Actions act;
    enqueue_round(rt, {{"a", "b"}, false}, act);
    rt.waiting.insert("a");
    act.clear();
    skip_failed_member(rt, "a", "Anna", act);
    EXPECT_EQ(act, (Actions{{K::kNotice, "成员「Anna」本轮回复失败,已跳过。"}, {K::kStartTurn, "b"}}));
    EXPECT_TRUE(rt.waiting.empty());
  }
}

TEST(RuntimeStatus, QueueAndStop) {
  EXPECT_EQ(runtime_status_json(nullptr).dump(), R"({"running":[],"waiting":[],"queued":[],"idle":true})");
  auto rt = runtime({"a", "b", "c"});
  Actions act;
  enqueue_round(rt, {{"a", "c"}, false}, act);
  enqueue_round(rt, {{"a", "b"}, false}, act);
  mark_member_waiting(rt, "a");
  mark_member_waiting(rt, "b");  // not running: unchanged
  EXPECT_EQ(runtime_status_json(&rt).dump(), R"({"running":["a"],"waiting":["a"],"queued":["c","b"],"idle":false})");
  enqueue_round(rt, {{"c"}, false}, act);
  rt.running["b"] = 7;
  act.clear();
  stop_all_members(rt, act);
  EXPECT_EQ(act, (Actions{{K::kStopMember, "a"}, {K::kStopMember, "b"}, {K::kStopMember, "c"}}));
  EXPECT_EQ(runtime_status_json(&rt).dump(), R"({"running":[],"waiting":[],"queued":[],"idle":true})");
  act.clear();
  dispatch_group_queue(rt, act);
  EXPECT_TRUE(act.empty());
}

}  // namespace
}  // namespace tw::group_chat
