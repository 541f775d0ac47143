// Group chats in the running program: the start-up repair of replies an exit cut off, and
// the member library's commands over the WebSocket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "store/group_chats.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

fs::path db_of(const TempDir& root) { return root.path() / "data" / "com.tarnwheel.desktop" / "tarnwheel.db"; }

void sql(const fs::path& db, const std::string& text) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(c, text.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(c);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

std::vector<std::string> query(const fs::path& db, const std::string& text) {
  sqlite3* c = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open(db.c_str(), &c) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, text.c_str(), -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) line += '|';
      auto p = sqlite3_column_text(st, i);
      line += p ? reinterpret_cast<const char*>(p) : "NULL";
    }
    out.push_back(line);
  }
  sqlite3_finalize(st);
  sqlite3_close(c);
  return out;
}

// A chat whose member's reply was still running when the program last ended.
void seed_running_reply(const fs::path& db) {
  sql(db,
      "INSERT INTO workspaces (name, path, created_at, last_opened_at) VALUES ('g', '/nonexistent/g', 'c', 'c');"
      "INSERT INTO group_members (id, name, created_at) VALUES ('member-1', 'Anna', 'c');"
      "INSERT INTO group_chats (workspace_id, title, created_at) SELECT id, 'team', 'c' FROM workspaces WHERE path = '/nonexistent/g';"
      "INSERT INTO group_chat_members (group_id, member_id) SELECT id, 'member-1' FROM group_chats;"
      "INSERT INTO group_messages (group_id, ordinal, author_kind, author_member_id, content, status, created_at, segments)"
      " SELECT id, 1, 'member', 'member-1', ' half a thought ', 'running', 'c',"
      " '[{\"kind\":\"tool\",\"toolUseId\":\"t\",\"name\":\"Bash\",\"input\":{},\"status\":\"running\"}]' FROM group_chats;");
}

TEST(GroupChat, StartUpRepairsARunningReply) {
  TempDir root;
  { Program first(root.path()); }
  seed_running_reply(db_of(root));
  {
    Program again(root.path());
    WsClient ws(again.port(), {again.token(), "", "", ""});
    // The member stays on a roster, so the library refuses to delete it.
    EXPECT_EQ(ws.call("delete_group_member", {{"id", "member-1"}})["err"],
              "invalid input: 成员仍在群聊中，请先将其移出所有群再删除");
    EXPECT_EQ(again.stderr_text().find("mark_interrupted_group_turns"), std::string::npos) << again.stderr_text();
  }
  EXPECT_EQ(query(db_of(root), "SELECT ordinal, author_kind, content, mentions, status, segments FROM group_messages ORDER BY ordinal"),
            (std::vector<std::string>{
                "1|member|half a thought\n\n(中断)|[]|interrupted|"
                R"j([{"kind":"tool","toolUseId":"t","name":"Bash","input":{},"status":"err","result":"(中断)","isError":false},)j"
                R"j({"kind":"text","text":"(中断)"}])j",
                R"(2|system|⚠️ 成员「Anna」的回复因应用退出而中断。|["member-1"]|resumable|NULL)"}));
}

TEST(GroupChat, AFailingRepairIsLoggedAndTheStartGoesOn) {
  TempDir root;
  { Program first(root.path()); }
  seed_running_reply(db_of(root));
  sql(db_of(root), "CREATE TRIGGER no_notice BEFORE INSERT ON group_messages BEGIN SELECT RAISE(ABORT, 'full'); END;");
  Program again(root.path());
  WsClient ws(again.port(), {again.token(), "", "", ""});
  EXPECT_EQ(ws.call("list_group_members", Json::object())["ok"].size(), 1u);
  EXPECT_NE(again.stderr_text().find("[startup] mark_interrupted_group_turns failed: io error: full\n"), std::string::npos)
      << again.stderr_text();
  EXPECT_EQ(query(db_of(root), "SELECT status FROM group_messages"), std::vector<std::string>{"running"});
}

TEST(GroupChat, MemberLibraryOverTheWire) {
  TempDir root;
  Program program(root.path());
  WsClient ws(program.port(), {program.token(), "", "", ""});
  Json args = {{"name", " Coder "},  {"description", "writes code"}, {"cliKind", "codex"},      {"model", ""},
               {"effort", "high"},   {"providerId", ""},             {"permissionMode", "auto"}, {"avatarEmoji", "🧑‍💻"}};
  Json made = ws.call("create_group_member", args);
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  EXPECT_EQ(made["ok"]["name"], "Coder");
  Json bad = args;
  bad["cliKind"] = "gemini";
  bad["name"] = "Other";
  EXPECT_NE(ws.call("create_group_member", bad)["err"].get<std::string>().find("invalid args `cliKind`"), std::string::npos);
  Json list = ws.call("list_group_members", Json::object())["ok"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], made["ok"]);
}


// ---- members on the fake stream-JSON CLI --------------------------------------------------

Json write(Json line) { return Json{{"write", std::move(line)}}; }
Json say(const std::string& text) {
  return write({{"type", "assistant"},
                {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}},
                {"parent_tool_use_id", nullptr}});
}
Json result() { return write({{"type", "result"}, {"subtype", "success"}, {"is_error", false}}); }

class GroupChatWire : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    fs::create_directories(log_);
  }
  void start(const Json& runs) {
    std::ofstream(root_.path() / "scenario.json") << Json{{"runs", runs}}.dump();
    program_.emplace(root_.path(), std::vector<std::string>{},
                     std::map<std::string, std::string>{{"FAKE_CLAUDE_SCENARIO", (root_.path() / "scenario.json").string()},
                                                        {"FAKE_CLAUDE_LOG", log_.string()}});
    ws_.emplace(program_->port(), window_options(*program_));
    ok("set_cli_path", {{"kind", "claude"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude"}});
    workspace_ = ok("open_workspace", {{"path", work_.string()}})["id"];
  }
  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 30s); }
  std::string member(const std::string& name) {
    return ok("create_group_member", {{"name", name}, {"description", name + " 的人设"}, {"cliKind", "claude"},
                                      {"model", ""}, {"effort", ""}, {"providerId", ""},
                                      {"permissionMode", "default"}, {"avatarEmoji", ""}})["id"];
  }
  // Waits for a transcript record of the chat that matches.
  Json wait_transcript(int64_t g, const std::function<bool(const Json&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (!e) continue;
      if ((*e)["event"] == "groupchat/" + std::to_string(g)) live_.push_back((*e)["payload"]);
      if ((*e)["event"] == "groupchat_transcript/" + std::to_string(g) && pred((*e)["payload"])) return (*e)["payload"];
    }
    ADD_FAILURE() << "transcript record not seen";
    return nullptr;
  }
  bool idle(int64_t g) {
    return testkit::eventually([&] { return ok("get_group_chat", {{"groupId", g}})["status"]["idle"] == true; }, 30s);
  }

  TempDir root_;
  fs::path work_ = root_.path() / "work";
  fs::path log_ = root_.path() / "fake-log";
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  int64_t workspace_ = 0;
  std::vector<Json> live_;
};

TEST_F(GroupChatWire, ARelaysToBAndYoloAllows) {
  Json permission = {{"type", "control_request"},
                     {"request_id", "r1"},
                     {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}}};
  Json anna = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sa"}}),
                           write(permission), Json{{"read", "control_response"}}, say("交给 @Bob 处理。"), result()});
  Json bob = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sb"}}),
                          say("收到"), result()});
  start(Json::array({anna, bob}));
  std::string a = member("Anna"), b = member("Bob");
  Json g = ok("create_group_chat", {{"workspaceId", workspace_}, {"title", "team"}, {"memberIds", {a, b}}});
  int64_t gid = g["id"];
  ok("update_group_settings", {{"groupId", gid}, {"relayLimit", 10}, {"yolo", true}, {"autoCompact", false}, {"compactThreshold", 0.85}});
  ok("send_group_message", {{"groupId", gid}, {"content", "@Anna 看看"}, {"mentions", {a}}, {"mentionAll", false}});
  Json reply = wait_transcript(gid, [&](const Json& m) { return m["authorMemberId"] == a && m["status"].is_null() && m["content"] != ""; });
  EXPECT_EQ(reply["content"], "交给 @Bob 处理。");
  EXPECT_EQ(reply["mentions"], Json::array({b}));
  Json second = wait_transcript(gid, [&](const Json& m) { return m["authorMemberId"] == b && m["status"].is_null(); });
  EXPECT_EQ(second["content"], "收到");
  ASSERT_TRUE(idle(gid));
  // Anna's permission was allowed without the user; Bob's prompt carried Anna's reply.
  std::vector<std::string> lines;
  for (const auto& l : testkit::read_jsonl(log_ / "stdin.jsonl")) lines.push_back(l["line"]);
  bool allowed = false, relayed = false;
  for (const auto& l : lines) {
    allowed |= l.find("\"behavior\":\"allow\"") != std::string::npos;
    relayed |= l.find("Anna: 交给 @Bob 处理。") != std::string::npos;
  }
  EXPECT_TRUE(allowed);
  EXPECT_TRUE(relayed);
  bool streamed = false;
  for (const auto& e : live_) streamed |= e["memberId"] == a && e["event"]["kind"] == "assistant_text";
  EXPECT_TRUE(streamed);
  // Hidden tasks stay out of the workspace's list.
  EXPECT_EQ(ok("list_tasks", {{"workspaceId", workspace_}}).size(), 0u);
}

TEST_F(GroupChatWire, TheRelayLimitNoticeComesOnce) {
  Json anna = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sa"}}),
                           say("@Bob 你来"), result()});
  Json bob = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sb"}}),
                          say("@Anna 还给你"), result()});
  start(Json::array({anna, bob}));
  std::string a = member("Anna"), b = member("Bob");
  int64_t gid = ok("create_group_chat", {{"workspaceId", workspace_}, {"title", "team"}, {"memberIds", {a, b}}})["id"];
  ok("update_group_settings", {{"groupId", gid}, {"relayLimit", 1}, {"yolo", false}, {"autoCompact", false}, {"compactThreshold", 0.85}});
  ok("send_group_message", {{"groupId", gid}, {"content", "开始"}, {"mentions", {a}}, {"mentionAll", false}});
  Json notice = wait_transcript(gid, [](const Json& m) { return m["authorKind"] == "system"; });
  EXPECT_EQ(notice["content"], "已达接力上限(1),后续 @ 接力已忽略;发送新消息可重新开始。");
  ASSERT_TRUE(idle(gid));
  int notices = 0;
  for (const auto& m : ok("get_group_transcript", {{"groupId", gid}})) notices += m["authorKind"] == "system";
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(testkit::read_jsonl(log_ / "starts.jsonl").size(), 2u);
}

TEST_F(GroupChatWire, HandoverAtThresholdZeroCarriesTheSummary) {
  Json anna = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sa"}}),
                           say("@Bob 看看"), result(), Json{{"read", "user"}}, say("摘要：结论是A"), result(),
                           Json{{"read", "user"}}, say("继续干"), result()});
  Json bob = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sb"}}),
                          say("收到"), result(), Json{{"read", "user"}}, say("摘要：B"), result()});
  Json anna_again = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sa2"}}),
                                 say("继续干"), result()});
  start(Json::array({anna, bob, anna_again}));
  std::string a = member("Anna"), b = member("Bob");
  int64_t gid = ok("create_group_chat", {{"workspaceId", workspace_}, {"title", "team"}, {"memberIds", {a, b}}})["id"];
  ok("update_group_settings", {{"groupId", gid}, {"relayLimit", 10}, {"yolo", false}, {"autoCompact", true}, {"compactThreshold", 0.0}});
  ok("send_group_message", {{"groupId", gid}, {"content", "开始"}, {"mentions", {a}}, {"mentionAll", false}});
  Json swapped = wait_transcript(gid, [](const Json& m) { return m["authorKind"] == "system"; });
  EXPECT_EQ(swapped["content"], "♻️ 成员「Anna」已压缩记忆并继续。");
  wait_transcript(gid, [&](const Json& m) { return m["authorMemberId"] == b && m["status"].is_null(); });
  ASSERT_TRUE(idle(gid));
  EXPECT_EQ(query(db_of(root_), "SELECT claude_session_id FROM tasks WHERE member_id = '" + a + "'"),
            std::vector<std::string>{"NULL"});
  // The summary turn is no message of the transcript.
  for (const auto& m : ok("get_group_transcript", {{"groupId", gid}})) EXPECT_EQ(m["content"].get<std::string>().find("摘要"), std::string::npos);

  ok("send_group_message", {{"groupId", gid}, {"content", "下一步"}, {"mentions", {a}}, {"mentionAll", false}});
  wait_transcript(gid, [&](const Json& m) { return m["authorMemberId"] == a && m["content"] == "继续干"; });
  bool carried = false;
  for (const auto& l : testkit::read_jsonl(log_ / "stdin.jsonl")) {
    std::string line = l["line"];
    carried |= line.find("[前任交接摘要]\\n摘要：结论是A\\n[/前任交接摘要]") != std::string::npos &&
               line.find("你的人设与职责") != std::string::npos;
  }
  EXPECT_TRUE(carried);
}

// Killed in the middle of a round: the reply that was answered is on disk as answered, and
// the next start marks the reply that was still running as interrupted.
TEST_F(GroupChatWire, ASigkillMidRoundLosesNoAnsweredReply) {
  Json anna = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sa"}}),
                           say("@Bob 轮到你"), result()});
  Json bob = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sb"}}),
                          say("写到一半"), Json{{"hang", true}}});
  start(Json::array({anna, bob}));
  const std::string a = member("Anna"), b = member("Bob");
  const int64_t g = ok("create_group_chat", {{"workspaceId", workspace_}, {"title", "team"}, {"memberIds", {a, b}}})["id"];
  ok("send_group_message", {{"groupId", g}, {"content", "go"}, {"mentions", {a}}, {"mentionAll", false}});
  wait_transcript(g, [&](const Json& m) { return m["authorMemberId"] == a && m["status"].is_null(); });
  // Bob is under way: his first words reached the window.
  bool streaming = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !streaming && std::chrono::steady_clock::now() < deadline;) {
    for (const Json& e : live_) streaming |= e["memberId"] == b && e["event"]["kind"] == "assistant_text";
    auto e = ws_->next_event(200ms);
    if (e && (*e)["event"] == "groupchat/" + std::to_string(g)) live_.push_back((*e)["payload"]);
  }
  ASSERT_TRUE(streaming);
  ::kill(program_->pid(), SIGKILL);
  ws_.reset();
  program_.reset();
  EXPECT_EQ(query(db_of(root_), "SELECT author_kind, content, status FROM group_messages ORDER BY ordinal"),
            (std::vector<std::string>{"user|go|NULL", "member|@Bob 轮到你|NULL", "member||running"}));
  { Program again(root_.path()); }
  EXPECT_EQ(query(db_of(root_), "SELECT author_kind, content, status FROM group_messages ORDER BY ordinal"),
            (std::vector<std::string>{"user|go|NULL", "member|@Bob 轮到你|NULL", "member|(中断)|interrupted",
                                      "system|⚠️ 成员「Bob」的回复因应用退出而中断。|resumable"}));
}

TEST_F(GroupChatWire, ARepairedTurnResumesOnce) {
  { Program first(root_.path()); }
  sql(db_of(root_), "INSERT INTO workspaces (name, path, created_at, last_opened_at) VALUES ('work', '" + work_.string() +
                        "', 'c', 'c');"
                        "INSERT INTO group_members (id, name, created_at) VALUES ('member-1', 'Anna', 'c');"
                        "INSERT INTO group_chats (workspace_id, title, created_at) SELECT id, 'team', 'c' FROM workspaces WHERE name = 'work';"
                        "INSERT INTO group_chat_members (group_id, member_id) SELECT id, 'member-1' FROM group_chats;"
                        "INSERT INTO group_messages (group_id, ordinal, author_kind, content, created_at) SELECT id, 1, 'user', '@Anna 写', 'c' FROM group_chats;"
                        "INSERT INTO group_messages (group_id, ordinal, author_kind, author_member_id, content, status, created_at)"
                        " SELECT id, 2, 'member', 'member-1', '写到一半', 'running', 'c' FROM group_chats;");
  Json anna = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sr"}}),
                           say("接着写完了"), result()});
  start(Json::array({anna}));
  int64_t gid = ok("list_group_chats", {{"workspaceId", workspace_}})[0]["id"];
  Json t = ok("get_group_transcript", {{"groupId", gid}});
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1]["status"], "interrupted");
  EXPECT_EQ(t[2]["status"], "resumable");
  EXPECT_EQ(ok("resume_group_turn", {{"groupId", gid}, {"messageId", t[2]["id"]}}), nullptr);
  Json done = wait_transcript(gid, [](const Json& m) { return m["authorMemberId"] == "member-1" && m["status"].is_null(); });
  EXPECT_EQ(done["content"], "接着写完了");
  Json again = ws_->call("resume_group_turn", {{"groupId", gid}, {"messageId", t[2]["id"]}}, 30s);
  EXPECT_EQ(again["err"], "invalid input: 该提示不可继续(已消费或状态不符)");
  ASSERT_TRUE(idle(gid));
  // The resumed turn's prompt offered what the member had not seen, its own cut reply left out.
  std::string prompt = testkit::read_jsonl(log_ / "stdin.jsonl").at(0)["line"];
  EXPECT_NE(prompt.find("用户: @Anna 写"), std::string::npos);
  EXPECT_EQ(prompt.find("写到一半"), std::string::npos);
  EXPECT_EQ(testkit::read_jsonl(log_ / "starts.jsonl").size(), 1u);
}

TEST_F(GroupChatWire, AStoppedReplyEndsStoppedAndItsProcessEndSaysNothingMore) {
  Json hang = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sh"}}),
                           say("写到一半"), Json{{"hang", true}}});
  Json again = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sh2"}}),
                            say("重新写完"), result()});
  start(Json::array({hang, again}));
  std::string a = member("Anna");
  int64_t gid = ok("create_group_chat", {{"workspaceId", workspace_}, {"title", "team"}, {"memberIds", {a}}})["id"];
  ok("send_group_message", {{"groupId", gid}, {"content", "写"}, {"mentions", {a}}, {"mentionAll", false}});
  ASSERT_TRUE(testkit::eventually(
      [&] {
        while (auto e = ws_->next_event(50ms)) {
          if ((*e)["event"] == "groupchat/" + std::to_string(gid)) live_.push_back((*e)["payload"]);
        }
        for (const auto& e : live_) if (e["event"]["kind"] == "assistant_text") return true;
        return false;
      },
      30s));
  pid_t pid = testkit::read_jsonl(log_ / "starts.jsonl").at(0)["pid"];
  EXPECT_EQ(ok("stop_group_member", {{"groupId", gid}, {"memberId", a}}), nullptr);
  Json stopped = wait_transcript(gid, [&](const Json& m) { return m["authorMemberId"] == a && m["status"].is_null(); });
  EXPECT_EQ(stopped["content"], "写到一半\n\n(已停止)");
  EXPECT_TRUE(testkit::gone_within(pid, 10s));
  ASSERT_TRUE(idle(gid));
  // Whatever the ended process's turn reports after the stop adds no record and starts nothing.
  std::this_thread::sleep_for(500ms);
  Json t = ok("get_group_transcript", {{"groupId", gid}});
  ASSERT_EQ(t.size(), 2u) << t.dump();
  EXPECT_TRUE(ok("get_group_chat", {{"groupId", gid}})["status"]["running"].empty());
  EXPECT_EQ(testkit::read_jsonl(log_ / "starts.jsonl").size(), 1u);

  // The member answers the next round from a fresh process.
  ok("send_group_message", {{"groupId", gid}, {"content", "再来"}, {"mentions", {a}}, {"mentionAll", false}});
  EXPECT_EQ(wait_transcript(gid, [&](const Json& m) { return m["authorMemberId"] == a && m["status"].is_null(); })["content"],
            "重新写完");
  EXPECT_EQ(testkit::read_jsonl(log_ / "starts.jsonl").size(), 2u);
}

TEST_F(GroupChatWire, DeleteStopsTheHiddenTasks) {
  Json hang = Json::array({Json{{"read", "user"}}, write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sh"}}),
                           say("thinking..."), Json{{"hang", true}}});
  start(Json::array({hang}));
  std::string a = member("Anna");
  int64_t gid = ok("create_group_chat", {{"workspaceId", workspace_}, {"title", "team"}, {"memberIds", {a}}})["id"];
  ok("send_group_message", {{"groupId", gid}, {"content", "go"}, {"mentions", {a}}, {"mentionAll", false}});
  ASSERT_TRUE(testkit::eventually([&] { return !testkit::read_jsonl(log_ / "starts.jsonl").empty(); }, 30s));
  pid_t pid = testkit::read_jsonl(log_ / "starts.jsonl")[0]["pid"];
  EXPECT_EQ(ok("delete_group_chat", {{"groupId", gid}}), nullptr);
  EXPECT_TRUE(testkit::gone_within(pid, 10s));
  Json r = ws_->call("get_group_chat", {{"groupId", gid}}, 30s);
  EXPECT_EQ(r["err"], "not found: group chat " + std::to_string(gid));
}

}  // namespace
}  // namespace tw::testing
