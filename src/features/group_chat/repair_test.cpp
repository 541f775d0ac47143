// The start-up repair on a real store: every case of a reply an exit left running.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "features/group_chat/group_chat.h"
#include "store/group_chats.h"
#include "store/group_members.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::group_chat {
namespace {

using store::GroupAuthorKind;
using store::GroupSegment;

GroupSegment tool(std::string id, std::string status, bool is_error = false) {
  GroupSegment s;
  s.kind = GroupSegment::Kind::kTool;
  s.tool_use_id = std::move(id);
  s.name = "Bash";
  s.input = nlohmann::ordered_json::object();
  s.status = std::move(status);
  s.is_error = is_error;
  return s;
}

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = testkit::open_state(dir_.path());
    auto c = st_->db->lock();
    auto ws = store::upsert_workspace(*c, "w", "/w", false);
    store::GroupMemberInput in;
    in.name = "Anna";
    anna_ = store::create_group_member(*c, in).id;
    group_ = store::create_group_chat(*c, ws.id, "g", std::vector<std::string>{anna_}).id;
  }
  int64_t put(std::optional<std::string> author, std::string content, std::optional<std::string> status,
              std::optional<std::vector<GroupSegment>> segments = std::nullopt,
              std::optional<std::string> thinking = std::nullopt, std::vector<std::string> mentions = {}) {
    auto c = st_->db->lock();
    return store::insert_group_message(*c, {group_, author ? GroupAuthorKind::kMember : GroupAuthorKind::kSystem,
                                            author, std::move(content), std::move(mentions), std::move(status),
                                            std::move(thinking), std::move(segments)})
        .id;
  }
  store::GroupMessage get(int64_t id) { return store::get_group_message(*st_->db->lock(), id); }
  std::vector<store::GroupMessage> transcript() { return store::list_group_messages(*st_->db->lock(), group_); }

  testkit::TempDir dir_;
  std::shared_ptr<state::AppState> st_;
  std::string anna_;
  int64_t group_ = 0;
};

TEST_F(RepairTest, NothingRunningChangesNothing) {
  put(anna_, "done", std::nullopt);
  put(std::nullopt, "n", std::string("resumable"));
  EXPECT_EQ(mark_interrupted_group_turns(*st_->db->lock()), 0);
  EXPECT_EQ(transcript().size(), 2u);
}

TEST_F(RepairTest, ContentAndSegmentsOfEachCase) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::vector<GroupSegment>> segments;
    std::string content_after;
    std::optional<std::vector<GroupSegment>> segments_after;
  };
  GroupSegment err_tool = tool("t1", "err");
  err_tool.result = "(中断)";
  GroupSegment done_tool = tool("t0", "ok");
  GroupSegment failed_tool = tool("t2", "running", true);
  GroupSegment failed_after = failed_tool;
  failed_after.status = "err";
  failed_after.result = "(中断)";
  std::vector<Case> cases = {
      {"blanks around text", " \n hello world \n\t", std::nullopt, "hello world\n\n(中断)", std::nullopt},
      {"empty", "", std::nullopt, "(中断)", std::nullopt},
      {"blank", " \u3000\n", std::nullopt, "(中断)", std::nullopt},
      {"ends with a running tool", "x",
       std::vector<GroupSegment>{GroupSegment::text_run("x"), done_tool, tool("t1", "running")}, "x\n\n(中断)",
       std::vector<GroupSegment>{GroupSegment::text_run("x"), done_tool, err_tool, GroupSegment::text_run("(中断)")}},
      {"ends with text", "a b",
       std::vector<GroupSegment>{failed_tool, GroupSegment::text_run("a b")}, "a b\n\n(中断)",
       std::vector<GroupSegment>{failed_after, GroupSegment::text_run("a b\n\n(中断)")}},
      {"empty segments", "", std::vector<GroupSegment>{}, "(中断)",
       std::vector<GroupSegment>{GroupSegment::text_run("(中断)")}},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(put(anna_, c.content, std::string("running"), c.segments,
                                                std::string("thought"), {"所有人"}));
  EXPECT_EQ(mark_interrupted_group_turns(*st_->db->lock()), static_cast<int64_t>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto m = get(ids[i]);
    EXPECT_EQ(m.content, cases[i].content_after);
    EXPECT_EQ(m.segments, cases[i].segments_after);
    EXPECT_EQ(m.status, std::optional<std::string>("interrupted"));
    EXPECT_EQ(m.thinking, std::optional<std::string>("thought"));
    EXPECT_EQ(m.mentions, std::vector<std::string>{"所有人"});
  }
  // Interrupted replies are final: a second start finds nothing.
  EXPECT_EQ(mark_interrupted_group_turns(*st_->db->lock()), 0);
}

TEST_F(RepairTest, NoticesNameTheMemberOrItsIdInOrder) {
  int64_t other_group;
  {
    auto c = st_->db->lock();
    store::GroupMemberInput in;
    in.name = "Gone";
    std::string gone = store::create_group_member(*c, in).id;
    other_group = store::create_group_chat(*c, 1, "h", std::vector<std::string>{anna_}).id;
    // The member was deleted after its reply started: its id stays on the reply.
    store::delete_group_member(*c, gone);
    store::insert_group_message(*c, {group_, GroupAuthorKind::kMember, gone, "b", {}, std::string("running"), {}, {}});
  }
  put(anna_, "a", std::string("running"));
  put(std::nullopt, "orphan", std::string("running"));
  put(anna_, "later", std::nullopt);
  {
    auto c = st_->db->lock();
    store::insert_group_message(*c, {other_group, GroupAuthorKind::kMember, anna_, "c", {}, std::string("running"), {}, {}});
  }
  EXPECT_EQ(mark_interrupted_group_turns(*st_->db->lock()), 4);

  auto t = transcript();
  ASSERT_EQ(t.size(), 6u);
  std::string gone_id = *t[0].author_member_id;
  EXPECT_EQ(t[3].status, std::nullopt);  // the finished reply is untouched
  EXPECT_EQ(t[2].status, std::optional<std::string>("interrupted"));  // no author, no notice
  struct Notice {
    std::string content;
    std::string mention;
  };
  std::vector<Notice> expect = {{"⚠️ 成员「" + gone_id + "」的回复因应用退出而中断。", gone_id},
                                {"⚠️ 成员「Anna」的回复因应用退出而中断。", anna_}};
  for (size_t i = 0; i < expect.size(); ++i) {
    const auto& n = t[4 + i];
    EXPECT_EQ(n.author_kind, GroupAuthorKind::kSystem);
    EXPECT_EQ(n.author_member_id, std::nullopt);
    EXPECT_EQ(n.content, expect[i].content);
    EXPECT_EQ(n.mentions, std::vector<std::string>{expect[i].mention});
    EXPECT_EQ(n.status, std::optional<std::string>("resumable"));
    EXPECT_EQ(n.segments, std::nullopt);
    EXPECT_EQ(n.ordinal, static_cast<int64_t>(5 + i));
  }
  auto other = store::list_group_messages(*st_->db->lock(), other_group);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[1].content, "⚠️ 成员「Anna」的回复因应用退出而中断。");
}

TEST_F(RepairTest, AFailedNoticeLeavesTheReplyRunningForTheNextStart) {
  int64_t id = put(anna_, "a", std::string("running"));
  {
    auto c = st_->db->lock();
    sqlite3_exec(c->db(),
                 "CREATE TRIGGER no_notice BEFORE INSERT ON group_messages WHEN NEW.status = 'resumable' "
                 "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;",
                 nullptr, nullptr, nullptr);
  }
  try {
    mark_interrupted_group_turns(*st_->db->lock());
    ADD_FAILURE() << "the repair should fail";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "io error: disk says no");
  }
  EXPECT_EQ(get(id).status, std::optional<std::string>("running"));
  EXPECT_EQ(get(id).content, "a");
  sqlite3_exec(st_->db->lock()->db(), "DROP TRIGGER no_notice", nullptr, nullptr, nullptr);
  EXPECT_EQ(mark_interrupted_group_turns(*st_->db->lock()), 1);
  EXPECT_EQ(transcript().size(), 2u);
}

}  // namespace
}  // namespace tw::group_chat
