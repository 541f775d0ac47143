// The group chat tables on a real SQLite file: members, chats and rosters, transcripts.
#include <cmath>
#include <limits>

#include "store/db.h"
#include "store/enums.h"
#include "store/group_chats.h"
#include "store/group_members.h"
#include "store/group_messages.h"
#include "store/tasks.h"
#include "store/test_support.h"
#include "store/workspaces.h"

namespace tw::store {
namespace {

using testing::rows;
using testing::StoreTest;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.what();
  }
  return "no error";
}

GroupMemberInput member(std::string name, CliKind kind = CliKind::kClaude) {
  GroupMemberInput in;
  in.name = std::move(name);
  in.cli_kind = kind;
  in.permission_mode = "default";
  return in;
}

class GroupStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    h_ = std::make_unique<StoreHandle>(open());
  }
  StoreHandle::Guard conn() { return h_->lock(); }
  int64_t workspace(std::string path = "/w") { return upsert_workspace(*conn(), "w", path, false).id; }
  std::string add_member(std::string name) { return create_group_member(*conn(), member(std::move(name))).id; }
  void tick() { now_ += std::chrono::milliseconds(1); }

  std::unique_ptr<StoreHandle> h_;
};

// ---- members ----

TEST_F(GroupStoreTest, MemberNameRules) {
  add_member("Anna");
  struct Case {
    const char* name;
    std::string given;
    std::string expect;  // stored name, or the error text
  } cases[] = {
      {"trimmed", "  Bob \t", "Bob"},
      {"reserved", "所有人", "invalid input: 「所有人」是保留名称，请换一个名字"},
      {"reserved with blanks", " 　所有人 ", "invalid input: 「所有人」是保留名称，请换一个名字"},
      {"containing the reserved word", "所有人甲", "所有人甲"},
      {"empty", "", "invalid input: 成员名称不能为空"},
      {"blank", " \u3000\n", "invalid input: 成员名称不能为空"},
      {"duplicate", "Anna", "invalid input: 成员名称已存在"},
      {"duplicate after trimming", " Anna ", "invalid input: 成员名称已存在"},
      {"case differs", "anna", "anna"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tick();
    std::string got;
    try {
      got = create_group_member(*conn(), member(c.given)).name;
    } catch (const AppError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expect);
  }
  EXPECT_EQ(list_group_members(*conn()).size(), 4u);
}

TEST_F(GroupStoreTest, MemberIdsInOneMillisecondTakeSuffixesOnTheBase) {
  std::vector<std::string> ids;
  for (const char* n : {"a", "b", "c"}) ids.push_back(add_member(n));
  const std::string base = "member-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          now_.time_since_epoch()).count());
  EXPECT_EQ(ids, (std::vector<std::string>{base, base + "-1", base + "-2"}));
}

TEST_F(GroupStoreTest, MemberRecordKeepsValuesAndWritesEveryKey) {
  GroupMemberInput in = member(" Coder ", CliKind::kCodex);
  in.description = "  writes code  ";
  in.model = "gpt-5";
  in.effort = "weird-effort";
  in.avatar_emoji = "🧑‍💻";
  GroupMember m = create_group_member(*conn(), in);
  EXPECT_EQ(group_member_json(m).dump(),
            R"({"id":"member-1714557600000","name":"Coder","description":"  writes code  ","cliKind":"codex",)"
            R"("model":"gpt-5","effort":"weird-effort","providerId":"","permissionMode":"default",)"
            R"("avatarEmoji":"🧑‍💻","createdAt":"2024-05-01T10:00:00+00:00"})");

  // Saving under its own name is allowed; id and creation time never change.
  tick();
  in.name = "Coder";
  in.cli_kind = CliKind::kKimi;
  GroupMember u = update_group_member(*conn(), m.id, in);
  EXPECT_EQ(u.cli_kind, CliKind::kKimi);
  EXPECT_EQ(u.created_at, m.created_at);

  // A family this build does not know lists as claude.
  exec(*conn(), "UPDATE group_members SET cli_kind = 'martian'");
  EXPECT_EQ(list_group_members(*conn()).at(0).cli_kind, CliKind::kClaude);
}

TEST_F(GroupStoreTest, MemberMissingAndInUse) {
  EXPECT_TRUE(list_group_members(*conn()).empty());
  EXPECT_EQ(error_of([&] { update_group_member(*conn(), "member-9", member("x")); }), "not found: group member member-9");
  EXPECT_EQ(error_of([&] { delete_group_member(*conn(), "member-9"); }), "not found: group member member-9");

  int64_t ws = workspace();
  std::string a = add_member("A");
  tick();
  std::string b = add_member("B");
  GroupChat g = create_group_chat(*conn(), ws, "g", std::vector<std::string>{a, b});
  EXPECT_EQ(error_of([&] { delete_group_member(*conn(), a); }),
            "invalid input: 成员仍在群聊中，请先将其移出所有群再删除");
  remove_group_chat_member(*conn(), g.id, a);
  delete_group_member(*conn(), a);
  EXPECT_EQ(list_group_members(*conn()).size(), 1u);
}

// ---- chats and rosters ----

TEST_F(GroupStoreTest, CreateChatRefusesBeforeWriting) {
  int64_t ws = workspace();
  std::string a = add_member("A");
  struct Case {
    const char* name;
    std::string title;
    std::vector<std::string> ids;
    std::string error;
  } cases[] = {
      {"blank title", " \t ", {a}, "invalid input: 群名称不能为空"},
      {"no members", "g", {}, "invalid input: 群至少需要一名成员"},
      {"unknown member", "g", {a, "member-404"}, "not found: group member member-404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { create_group_chat(*conn(), ws, c.title, c.ids); }), c.error);
  }
  EXPECT_EQ(rows(*conn(), "SELECT COUNT(*) FROM group_chats"), std::vector<std::string>{"0"});
}

TEST_F(GroupStoreTest, DuplicateMemberInCreateLeavesNoChat) {
  int64_t ws = workspace();
  std::string a = add_member("A");
  std::string err = error_of([&] { create_group_chat(*conn(), ws, "g", std::vector<std::string>{a, a}); });
  EXPECT_EQ(err.rfind("io error: ", 0), 0u) << err;
  EXPECT_EQ(rows(*conn(), "SELECT COUNT(*) FROM group_chats"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows(*conn(), "SELECT COUNT(*) FROM group_chat_members"), std::vector<std::string>{"0"});
}

TEST_F(GroupStoreTest, NewChatDefaultsRosterAndOrder) {
  int64_t ws = workspace();
  std::vector<std::string> ids;
  for (const char* n : {"C", "A", "B"}) {
    ids.push_back(add_member(n));
    tick();
  }
  GroupChat g = create_group_chat(*conn(), ws, "  team  ", ids);
  EXPECT_EQ(group_chat_json(g).dump(),
            R"({"id":1,"workspaceId":1,"title":"team","relayLimit":10,"yolo":false,"autoCompact":true,)"
            R"("compactThreshold":0.85,"createdAt":"2024-05-01T10:00:00.003+00:00"})");
  auto roster = list_group_roster(*conn(), g.id);
  ASSERT_EQ(roster.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(roster[i].member.id, ids[i]);
    EXPECT_EQ(roster[i].position, static_cast<int64_t>(i));
  }
  EXPECT_EQ(group_roster_entry_json(roster[1]).dump(),
            R"({"groupId":1,"member":)" + group_member_json(roster[1].member).dump() +
                R"(,"position":1,"lastSeenOrdinal":0,"hiddenTaskId":null})");

  // Same instant: the higher id first.
  GroupChat g2 = create_group_chat(*conn(), ws, "second", ids);
  auto listed = list_group_chats(*conn(), ws);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, g2.id);
  EXPECT_EQ(listed[1].id, g.id);
  EXPECT_TRUE(list_group_roster(*conn(), 999).empty());
}

TEST_F(GroupStoreTest, AddAndRemoveMembers) {
  int64_t ws = workspace();
  std::vector<std::string> ids;
  for (const char* n : {"A", "B", "C", "D"}) {
    ids.push_back(add_member(n));
    tick();
  }
  GroupChat g = create_group_chat(*conn(), ws, "g", std::vector<std::string>{ids[0], ids[1], ids[2]});
  GroupChat empty = create_group_chat(*conn(), ws, "e", std::vector<std::string>{ids[0]});
  for (int i = 0; i < 7; ++i) {
    insert_group_message(*conn(), {g.id, GroupAuthorKind::kUser, std::nullopt, "m" + std::to_string(i), {}, {}, {}, {}});
  }
  EXPECT_EQ(error_of([&] { add_group_chat_member(*conn(), g.id, ids[1]); }), "invalid input: 该成员已在群中");
  EXPECT_EQ(error_of([&] { add_group_chat_member(*conn(), 404, ids[3]); }), "not found: group chat 404");
  EXPECT_EQ(error_of([&] { add_group_chat_member(*conn(), g.id, "member-x"); }), "not found: group member member-x");

  remove_group_chat_member(*conn(), g.id, ids[1]);
  add_group_chat_member(*conn(), g.id, ids[3]);
  add_group_chat_member(*conn(), empty.id, ids[3]);
  EXPECT_EQ(rows(*conn(), "SELECT group_id, member_id, position, last_seen_ordinal FROM group_chat_members "
                          "WHERE member_id = '" + ids[3] + "' ORDER BY group_id"),
            (std::vector<std::string>{"1|" + ids[3] + "|3|7", "2|" + ids[3] + "|1|0"}));
  EXPECT_EQ(error_of([&] { remove_group_chat_member(*conn(), g.id, ids[1]); }),
            "not found: group 1 member " + ids[1]);
  EXPECT_EQ(error_of([&] { set_last_seen_ordinal(*conn(), g.id, ids[1], 3); }), "not found: group 1 member " + ids[1]);
  EXPECT_EQ(error_of([&] { set_hidden_task_id(*conn(), g.id, ids[1], 3); }), "not found: group 1 member " + ids[1]);
}

TEST_F(GroupStoreTest, RemovingAMemberArchivesItsHiddenTaskWithTheRow) {
  int64_t ws = workspace();
  std::string a = add_member("A");
  GroupChat g = create_group_chat(*conn(), ws, "g", std::vector<std::string>{a});
  Task t = insert_task(*conn(), ws, "群聊:g:A", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                       CliKind::kClaude, std::nullopt, std::nullopt);
  set_task_group_member(*conn(), t.id, g.id, a);
  set_hidden_task_id(*conn(), g.id, a, t.id);
  set_last_seen_ordinal(*conn(), g.id, a, 4);
  exec(*conn(), "UPDATE tasks SET pinned_at = 'p'");
  EXPECT_EQ(list_group_roster(*conn(), g.id).at(0).hidden_task_id, std::optional<int64_t>(t.id));
  EXPECT_EQ(list_group_roster(*conn(), g.id).at(0).last_seen_ordinal, 4);

  // A failing delete leaves the task as it was.
  exec(*conn(), "CREATE TRIGGER keep_roster BEFORE DELETE ON group_chat_members BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  EXPECT_EQ(error_of([&] { remove_group_chat_member(*conn(), g.id, a); }), "io error: kept");
  EXPECT_EQ(rows(*conn(), "SELECT archived_at, pinned_at FROM tasks"), std::vector<std::string>{"NULL|p"});
  exec(*conn(), "DROP TRIGGER keep_roster");

  remove_group_chat_member(*conn(), g.id, a);
  EXPECT_EQ(rows(*conn(), "SELECT archived_at, pinned_at, group_id, member_id FROM tasks"),
            std::vector<std::string>{"2024-05-01T10:00:00+00:00|NULL|1|" + a});
  EXPECT_TRUE(list_group_roster(*conn(), g.id).empty());
}

TEST_F(GroupStoreTest, SettingsThresholdAndRelayLimit) {
  int64_t ws = workspace();
  GroupChat g = create_group_chat(*conn(), ws, "g", std::vector<std::string>{add_member("A")});
  struct Case {
    double threshold;
    bool ok;
  } cases[] = {{0.0, true}, {1.0, true}, {0.5, true}, {-0.01, false}, {1.01, false},
               {std::numeric_limits<double>::quiet_NaN(), false}, {std::numeric_limits<double>::infinity(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    std::string err = error_of([&] { update_group_settings(*conn(), g.id, 3, true, false, c.threshold); });
    EXPECT_EQ(err, c.ok ? "no error" : "invalid input: 换脑阈值须在 0~1 之间");
  }
  GroupChat u = get_group_chat(*conn(), g.id);
  EXPECT_EQ(u.relay_limit, 3u);
  EXPECT_TRUE(u.yolo);
  EXPECT_FALSE(u.auto_compact);
  EXPECT_EQ(u.compact_threshold, 0.5);
  // The threshold is judged before the chat.
  EXPECT_EQ(error_of([&] { update_group_settings(*conn(), 77, 1, false, false, 2.0); }),
            "invalid input: 换脑阈值须在 0~1 之间");
  EXPECT_EQ(error_of([&] { update_group_settings(*conn(), 77, 1, false, false, 0.2); }), "not found: group chat 77");
  update_group_settings(*conn(), g.id, 0xFFFFFFFFu, false, true, 0.9);
  EXPECT_EQ(get_group_chat(*conn(), g.id).relay_limit, 0xFFFFFFFFu);
  exec(*conn(), "UPDATE group_chats SET relay_limit = -5, yolo = 7");
  EXPECT_EQ(get_group_chat(*conn(), g.id).relay_limit, 0u);
  EXPECT_TRUE(get_group_chat(*conn(), g.id).yolo);
  EXPECT_EQ(error_of([&] { get_group_chat(*conn(), 5); }), "not found: group chat 5");
}

TEST_F(GroupStoreTest, Cascades) {
  int64_t ws = workspace("/w1");
  int64_t other = workspace("/w2");
  std::string a = add_member("A");
  GroupChat g = create_group_chat(*conn(), ws, "g", std::vector<std::string>{a});
  GroupChat keep = create_group_chat(*conn(), other, "k", std::vector<std::string>{a});
  auto hidden = [&](int64_t w, int64_t group) {
    Task t = insert_task(*conn(), w, "h", Model::kOpus, Effort::kHigh, PermissionMode::kDefault, CliKind::kClaude,
                         std::nullopt, std::nullopt);
    set_task_group_member(*conn(), t.id, group, a);
    return t.id;
  };
  int64_t t1 = hidden(ws, g.id);
  hidden(other, keep.id);
  Task plain = insert_task(*conn(), other, "plain", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                           CliKind::kClaude, std::nullopt, std::nullopt);
  insert_group_message(*conn(), {g.id, GroupAuthorKind::kUser, std::nullopt, "hi", {}, {}, {}, {}});
  insert_group_message(*conn(), {keep.id, GroupAuthorKind::kUser, std::nullopt, "hi", {}, {}, {}, {}});
  EXPECT_EQ(group_task_ids(*conn(), g.id), std::vector<int64_t>{t1});

  // Workspace -> its chats -> their rosters and transcripts.
  delete_workspace(*conn(), ws);
  EXPECT_EQ(rows(*conn(), "SELECT id FROM group_chats"), std::vector<std::string>{std::to_string(keep.id)});
  EXPECT_EQ(rows(*conn(), "SELECT DISTINCT group_id FROM group_chat_members"), std::vector<std::string>{std::to_string(keep.id)});
  EXPECT_EQ(rows(*conn(), "SELECT DISTINCT group_id FROM group_messages"), std::vector<std::string>{std::to_string(keep.id)});

  // A failing chat delete keeps its hidden tasks.
  exec(*conn(), "CREATE TRIGGER keep_chat BEFORE DELETE ON group_chats BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  EXPECT_EQ(error_of([&] { delete_group_chat(*conn(), keep.id); }), "io error: kept");
  EXPECT_EQ(rows(*conn(), "SELECT COUNT(*) FROM tasks"), std::vector<std::string>{"2"});
  exec(*conn(), "DROP TRIGGER keep_chat");

  // Chat -> its hidden tasks, roster and transcript; other tasks stay.
  delete_group_chat(*conn(), keep.id);
  EXPECT_EQ(rows(*conn(), "SELECT id FROM tasks"), std::vector<std::string>{std::to_string(plain.id)});
  EXPECT_EQ(rows(*conn(), "SELECT COUNT(*) FROM group_chat_members"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows(*conn(), "SELECT COUNT(*) FROM group_messages"), std::vector<std::string>{"0"});
  EXPECT_EQ(error_of([&] { delete_group_chat(*conn(), keep.id); }), "not found: group chat " + std::to_string(keep.id));
}

// ---- messages ----

TEST_F(GroupStoreTest, OrdinalsArePerChat) {
  int64_t ws = workspace();
  std::string a = add_member("A");
  GroupChat g1 = create_group_chat(*conn(), ws, "1", std::vector<std::string>{a});
  GroupChat g2 = create_group_chat(*conn(), ws, "2", std::vector<std::string>{a});
  std::vector<std::pair<int64_t, int64_t>> expect = {{g1.id, 1}, {g1.id, 2}, {g2.id, 1}, {g1.id, 3}, {g2.id, 2}};
  for (auto [group, ordinal] : expect) {
    auto m = insert_group_message(*conn(), {group, GroupAuthorKind::kUser, std::nullopt, "x", {}, {}, {}, {}});
    EXPECT_EQ(m.ordinal, ordinal);
  }
  EXPECT_TRUE(list_group_messages_after(*conn(), g1.id, 3).empty());
  auto after = list_group_messages_after(*conn(), g1.id, 1);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].ordinal, 2);
  EXPECT_EQ(error_of([&] {
              insert_group_message(*conn(), {99, GroupAuthorKind::kUser, std::nullopt, "x", {}, {}, {}, {}});
            }),
            "not found: group chat 99");
  EXPECT_EQ(rows(*conn(), "SELECT COUNT(*) FROM group_messages"), std::vector<std::string>{"5"});
}

TEST_F(GroupStoreTest, MessageJsonAndUpdates) {
  int64_t ws = workspace();
  std::string a = add_member("A");
  GroupChat g = create_group_chat(*conn(), ws, "g", std::vector<std::string>{a});
  auto bare = insert_group_message(*conn(), {g.id, GroupAuthorKind::kSystem, std::nullopt, "notice", {}, {}, {}, {}});
  EXPECT_EQ(group_message_json(bare).dump(),
            R"({"id":1,"groupId":1,"ordinal":1,"authorKind":"system","authorMemberId":null,"content":"notice",)"
            R"("mentions":[],"status":null,"createdAt":"2024-05-01T10:00:00+00:00","thinking":null,"segments":null})");

  GroupSegment tool;
  tool.kind = GroupSegment::Kind::kTool;
  tool.tool_use_id = "tu1";
  tool.name = "Bash";
  tool.input = nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null]})");
  tool.status = "running";
  auto reply = insert_group_message(
      *conn(), {g.id, GroupAuthorKind::kMember, a, "", {}, std::string("running"), std::nullopt,
                std::vector<GroupSegment>{GroupSegment::text_run("hi"), tool}});
  EXPECT_EQ(rows(*conn(), "SELECT segments FROM group_messages WHERE id = 2"),
            std::vector<std::string>{R"([{"kind":"text","text":"hi"},{"kind":"tool","toolUseId":"tu1","name":"Bash",)"
                                     R"("input":{"z":1,"a":[true,null]},"status":"running","isError":false}])"});
  tool.status = "err";
  tool.result = "boom";
  tool.is_error = true;
  update_group_message(*conn(), reply.id, "done", {a, "所有人"}, std::nullopt, std::string("thought"),
                       std::vector<GroupSegment>{tool});
  GroupMessage back = get_group_message(*conn(), reply.id);
  EXPECT_EQ(back.content, "done");
  EXPECT_EQ(back.mentions, (std::vector<std::string>{a, "所有人"}));
  EXPECT_EQ(back.status, std::nullopt);
  EXPECT_EQ(back.thinking, std::optional<std::string>("thought"));
  ASSERT_TRUE(back.segments);
  EXPECT_EQ(*back.segments, std::vector<GroupSegment>{tool});
  EXPECT_EQ(back.author_kind, GroupAuthorKind::kMember);
  EXPECT_EQ(back.ordinal, 2);

  EXPECT_EQ(error_of([&] { get_group_message(*conn(), 50); }), "not found: group message 50");
  EXPECT_EQ(error_of([&] { update_group_message(*conn(), 50, "", {}, {}, {}, {}); }), "not found: group message 50");
}

TEST_F(GroupStoreTest, SegmentReadRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* expect;  // the segment written back, or "error"
  } cases[] = {
      {"text", R"({"kind":"text","text":"a"})", R"({"kind":"text","text":"a"})"},
      {"unknown keys skipped", R"({"extra":1,"kind":"text","text":"a","more":[]})", R"({"kind":"text","text":"a"})"},
      {"tool without result and isError",
       R"({"kind":"tool","toolUseId":"t","name":"n","input":null,"status":"ok"})",
       R"({"kind":"tool","toolUseId":"t","name":"n","input":null,"status":"ok","isError":false})"},
      {"tool with result",
       R"({"isError":true,"result":"r","status":"err","input":[1],"name":"n","toolUseId":"t","kind":"tool"})",
       R"({"kind":"tool","toolUseId":"t","name":"n","input":[1],"status":"err","result":"r","isError":true})"},
      {"text without text", R"({"kind":"text"})", "error"},
      {"tool without input", R"({"kind":"tool","toolUseId":"t","name":"n","status":"ok"})", "error"},
      {"unknown kind", R"({"kind":"image","text":"a"})", "error"},
      {"no kind", R"({"text":"a"})", "error"},
      {"kind twice", R"({"kind":"text","kind":"text","text":"a"})", "error"},
      {"key twice", R"({"kind":"text","text":"a","text":"b"})", "error"},
      {"wrong type", R"({"kind":"tool","toolUseId":5,"name":"n","input":{},"status":"ok"})", "error"},
      {"not an object", R"(["text","a"])", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      auto list = read_group_segments(std::string("[") + c.text + "]");
      got = group_segment_json(list.at(0)).dump();
    } catch (const json::Error&) {
      got = "error";
    }
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(GroupStoreTest, DamagedColumnsNeverFailTheTranscript) {
  int64_t ws = workspace();
  GroupChat g = create_group_chat(*conn(), ws, "g", std::vector<std::string>{add_member("A")});
  for (int i = 0; i < 4; ++i) {
    insert_group_message(*conn(), {g.id, GroupAuthorKind::kUser, std::nullopt, "m", {"x"}, {}, {}, {}});
  }
  exec(*conn(), "UPDATE group_messages SET mentions = 'not json', segments = '[{\"kind\":\"text\"}]' WHERE ordinal = 1;"
                "UPDATE group_messages SET mentions = '[1,2]', segments = '{}' WHERE ordinal = 2;"
                "UPDATE group_messages SET author_kind = 'robot', segments = '[]' WHERE ordinal = 3;");
  auto list = list_group_messages(*conn(), g.id);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list[0].mentions.empty());
  EXPECT_EQ(list[0].segments, std::nullopt);
  EXPECT_TRUE(list[1].mentions.empty());
  EXPECT_EQ(list[1].segments, std::nullopt);
  EXPECT_EQ(list[2].author_kind, GroupAuthorKind::kSystem);
  EXPECT_EQ(list[2].segments, std::optional<std::vector<GroupSegment>>(std::vector<GroupSegment>{}));
  EXPECT_EQ(list[3].author_kind, GroupAuthorKind::kUser);
  EXPECT_EQ(list[3].mentions, std::vector<std::string>{"x"});
}

TEST_F(GroupStoreTest, ByStatusOrdersByChatThenOrdinal) {
  int64_t ws = workspace();
  std::string a = add_member("A");
  GroupChat g1 = create_group_chat(*conn(), ws, "1", std::vector<std::string>{a});
  GroupChat g2 = create_group_chat(*conn(), ws, "2", std::vector<std::string>{a});
  auto put = [&](int64_t g, std::optional<std::string> status) {
    return insert_group_message(*conn(), {g, GroupAuthorKind::kMember, a, "", {}, status, {}, {}}).id;
  };
  int64_t x = put(g2.id, "running");
  put(g1.id, std::nullopt);
  int64_t y = put(g1.id, "running");
  int64_t z = put(g2.id, "running");
  std::vector<int64_t> got;
  for (const auto& m : list_group_messages_by_status(*conn(), "running")) got.push_back(m.id);
  EXPECT_EQ(got, (std::vector<int64_t>{y, x, z}));
}

TEST_F(StoreTest, TranscriptWithoutThinkingAndSegmentsMigratesInPlace) {
  {
    auto h = open();
    auto c = h.lock();
    // The table as an earlier version made it, in a file that version left without the
    // steps' mark.
    exec(*c, "PRAGMA user_version = 0; DROP TABLE group_messages;"
             "CREATE TABLE group_messages (id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " group_id INTEGER NOT NULL REFERENCES group_chats(id) ON DELETE CASCADE, ordinal INTEGER NOT NULL,"
             " author_kind TEXT NOT NULL, author_member_id TEXT, content TEXT NOT NULL,"
             " mentions TEXT NOT NULL DEFAULT '[]', status TEXT, created_at TEXT NOT NULL, UNIQUE (group_id, ordinal));"
             "INSERT INTO workspaces (name, path, created_at, last_opened_at) VALUES ('w', '/w', 'c', 'c');"
             "INSERT INTO group_chats (workspace_id, title, created_at) VALUES (1, 'g', 'c');"
             "INSERT INTO group_messages (group_id, ordinal, author_kind, content, created_at)"
             " VALUES (1, 1, 'user', 'old', 'c');");
  }
  auto h = open();
  auto c = h.lock();
  EXPECT_EQ(rows(*c, "SELECT name FROM pragma_table_info('group_messages') WHERE name IN ('thinking', 'segments')"),
            (std::vector<std::string>{"thinking", "segments"}));
  auto list = list_group_messages(*c, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].content, "old");
  EXPECT_EQ(list[0].thinking, std::nullopt);
  EXPECT_EQ(list[0].segments, std::nullopt);
}

}  // namespace
}  // namespace tw::store
