// Group chats in the running program: the start-up repair of replies an exit cut off, and
// the member library's commands over the WebSocket.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/program.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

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

}  // namespace
}  // namespace tw::testing
