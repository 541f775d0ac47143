// The store refusing writes through the running program: its data folder on a small
// filesystem filled to the last byte, then freed. A task's turn end, a group message, a
// member's reply and a board change made while it is full each answer or show the failure
// with the reason, nothing is shown that is not on disk, no id is handed out twice, no task
// stays running, and all of it works again once there is room, without a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <set>

#include "support/agent_task.h"
#include "support/small_fs.h"
#include "support/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kFull = "database or disk is full";

Json write(Json line) { return Json{{"write", std::move(line)}}; }
Json say(const std::string& text) {
  return write({{"type", "assistant"},
                {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}},
                {"parent_tool_use_id", nullptr}});
}
Json result() { return write({{"type", "result"}, {"subtype", "success"}, {"is_error", false}}); }
Json init(const std::string& session) { return write({{"type", "system"}, {"subtype", "init"}, {"session_id", session}}); }

bool is_event(const Json& e, const std::string& name) { return e.value("event", "") == name; }

TEST(StoreFull, WritesRefusedOnAFullDiskFailVisiblyAndTheProgramGoesOnWhenThereIsRoom) {
  TempDir root;
  // Before any thread exists: the mount namespace needs a process of one thread.
  SmallFilesystem disk(root.path() / "data", 64u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no small filesystem can be mounted here: " << disk.reason();
  const fs::path log = root.path() / "fake-log", marks = root.path() / "marks";
  fs::create_directories(log);
  fs::create_directories(marks);
  auto mark = [&](const std::string& name) { return (marks / name).string(); };
  // Start 0: the plain task; start 1: Anna's member task, two turns.
  const Json runs = Json::array({
      Json::array({Json{{"read", "user"}, {"echo", true}}, init("s-task"), Json{{"touch", mark("task-read")}},
                   Json{{"wait_file", mark("task-go")}}, say("done"), result()}),
      Json::array({Json{{"read", "user"}}, init("s-anna"), Json{{"touch", mark("anna-read")}},
                   Json{{"wait_file", mark("anna-go")}}, say("@Bob over to you"), result(), Json{{"read", "user"}},
                   say("again"), result()}),
  });
  std::ofstream(root.path() / "scenario.json") << Json{{"runs", runs}}.dump();
  AgentTask t(root.path(), root.path() / "work", fs::path(TW_SOURCE_DIR) / "tests/fakes/claude/claude",
              {{"FAKE_CLAUDE_SCENARIO", (root.path() / "scenario.json").string()}, {"FAKE_CLAUDE_LOG", log.string()}});
  // The example workspace is seeded into the data folder after the start: let it finish.
  t.ok("get_example_workspace_path", Json::object());
  const std::string task = std::to_string(t.id());
  auto fake_starts = [&] { return testkit::read_jsonl(log / "starts.jsonl").size(); };
  auto wait_mark = [&](const std::string& name) {
    EXPECT_TRUE(testkit::eventually([&] { return fs::exists(mark(name)); }, 30s)) << name << t.program().stderr_text();
  };
  auto seen_since = [&](size_t from, const std::function<bool(const Json&)>& pred) {
    for (size_t i = from; i < t.seen.size(); ++i) {
      if (pred(t.seen[i])) return true;
    }
    return false;
  };

  const std::string anna = t.ok("create_group_member", {{"name", "Anna"}, {"description", "reviews"}, {"cliKind", "claude"},
                                                        {"model", ""}, {"effort", ""}, {"providerId", ""},
                                                        {"permissionMode", "default"}, {"avatarEmoji", ""}})["id"];
  const std::string bob = t.ok("create_group_member", {{"name", "Bob"}, {"description", "answers"}, {"cliKind", "claude"},
                                                       {"model", ""}, {"effort", ""}, {"providerId", ""},
                                                       {"permissionMode", "default"}, {"avatarEmoji", ""}})["id"];
  const int64_t g = t.ok("create_group_chat", {{"workspaceId", t.workspace()}, {"title", "team"}, {"memberIds", {anna, bob}}})["id"];
  const std::string transcript_event = "groupchat_transcript/" + std::to_string(g);

  // ---- a task's turn ends while the disk is full ------------------------------------------
  t.send("hello");
  wait_mark("task-read");
  t.drain();
  disk.fill();
  size_t from = t.seen.size();
  std::ofstream(mark("task-go")).close();
  t.wait_event([&](const Json& e) { return is_event(e, "event/" + task) && e["payload"]["kind"] == "result"; }, "the turn's end");
  Json note = t.wait_event(
      [&](const Json& e) {
        return is_event(e, "event/" + task) && e["payload"]["kind"] == "system_note" &&
               e["payload"].value("level", "") == "error";
      },
      "the note that the turn's status is not saved");
  EXPECT_NE(note["payload"]["text"].get<std::string>().find(kFull), std::string::npos) << note.dump();
  t.wait_status("error");
  EXPECT_FALSE(seen_since(from, [&](const Json& e) {
    return is_event(e, "task/status") && e["payload"]["taskId"] == t.id() && e["payload"]["status"] == "success";
  })) << "a status that is not on disk was shown";

  // ---- a group message and a board change while it is full ---------------------------------
  from = t.seen.size();
  std::string refused = t.err("send_group_message", {{"groupId", g}, {"content", "@Anna look"}, {"mentions", {anna}}, {"mentionAll", false}});
  EXPECT_NE(refused.find(kFull), std::string::npos) << refused;
  refused = t.err("board_create_card", {{"input", {{"title", "card"}, {"description", "d"}, {"column", "planning"},
                                                   {"priority", "high"}, {"tags", Json::array()}, {"workspaceId", t.workspace()},
                                                   {"useWorktree", false}, {"cliKind", "claude"}}}});
  EXPECT_NE(refused.find(kFull), std::string::npos) << refused;
  t.drain();
  EXPECT_FALSE(seen_since(from, [&](const Json& e) { return is_event(e, transcript_event) || is_event(e, "board/changed"); }))
      << "a refused write was announced";
  EXPECT_EQ(t.task_row()["status"], "running");  // on disk as it was: the status still waits
  EXPECT_EQ(t.ok("get_group_transcript", {{"groupId", g}}).size(), 0u);
  EXPECT_EQ(fake_starts(), 1u);

  // ---- room again: the kept status is written, and the same calls go through ---------------
  disk.free();
  t.wait_status("success", 60s);
  EXPECT_EQ(t.task_row()["status"], "success");
  Json card = t.ok("board_create_card", {{"input", {{"title", "card"}, {"description", "d"}, {"column", "planning"},
                                                    {"priority", "high"}, {"tags", Json::array()}, {"workspaceId", t.workspace()},
                                                    {"useWorktree", false}, {"cliKind", "claude"}}}});
  EXPECT_TRUE(card["id"].is_number());
  Json user = t.ok("send_group_message", {{"groupId", g}, {"content", "@Anna look"}, {"mentions", {anna}}, {"mentionAll", false}});
  std::set<int64_t> ids = {user["id"].get<int64_t>()};

  // ---- Anna's reply ends while the disk is full ----------------------------------------------
  wait_mark("anna-read");
  t.drain();
  Json placeholder;
  for (const auto& m : t.ok("get_group_transcript", {{"groupId", g}})) {
    if (m["authorMemberId"] == anna) placeholder = m;
  }
  ASSERT_EQ(placeholder["status"], "running");
  ids.insert(placeholder["id"].get<int64_t>());
  disk.fill();
  from = t.seen.size();
  std::ofstream(mark("anna-go")).close();
  Json told = t.wait_event(
      [&](const Json& e) {
        return is_event(e, "groupchat/" + std::to_string(g)) && e["payload"]["memberId"] == anna &&
               e["payload"]["event"]["kind"] == "system_note";
      },
      "the note that Anna's reply is not saved");
  EXPECT_NE(told.dump().find(kFull), std::string::npos) << told.dump();
  ASSERT_TRUE(testkit::eventually([&] { return t.ok("get_group_chat", {{"groupId", g}})["status"]["idle"] == true; }, 30s));
  t.drain();
  EXPECT_FALSE(seen_since(from, [&](const Json& e) {
    return is_event(e, transcript_event) && e["payload"]["id"] == placeholder["id"] && e["payload"]["status"].is_null();
  })) << "a reply that is not on disk was shown as final";
  EXPECT_EQ(fake_starts(), 2u) << "Bob was started on a reply that is not on disk";

  // ---- room again: the reply is written and shown, the chat goes on -------------------------
  disk.free();
  Json stored = t.wait_event(
      [&](const Json& e) {
        return is_event(e, transcript_event) && e["payload"]["id"] == placeholder["id"] && e["payload"]["status"].is_null();
      },
      "Anna's reply once there is room", 60s);
  EXPECT_EQ(stored["payload"]["content"], "@Bob over to you");
  Json again = t.ok("send_group_message", {{"groupId", g}, {"content", "@Anna again"}, {"mentions", {anna}}, {"mentionAll", false}});
  EXPECT_FALSE(ids.contains(again["id"].get<int64_t>())) << "an id was handed out twice";
  t.wait_event(
      [&](const Json& e) { return is_event(e, transcript_event) && e["payload"]["authorMemberId"] == anna && e["payload"]["content"] == "again"; },
      "Anna's next reply");
  ASSERT_TRUE(testkit::eventually([&] { return t.ok("get_group_chat", {{"groupId", g}})["status"]["idle"] == true; }, 30s));
  t.drain();

  // Every record the window was shown is on disk as it was shown, and no task is left running.
  std::map<int64_t, Json> rows;
  for (const auto& m : t.ok("get_group_transcript", {{"groupId", g}})) rows[m["id"].get<int64_t>()] = m;
  for (const auto& e : t.seen) {
    if (!is_event(e, transcript_event)) continue;
    const Json& m = e["payload"];
    ASSERT_TRUE(rows.contains(m["id"].get<int64_t>())) << "shown but not stored: " << m.dump();
    if (m["status"].is_null()) {
      EXPECT_EQ(rows[m["id"].get<int64_t>()]["content"], m["content"]) << m.dump();
    }
  }
  EXPECT_EQ(t.task_row()["status"], "success");
  for (const auto& w : t.ok("list_workspaces", Json::object())) {
    for (const auto& row : t.ok("list_tasks", {{"workspaceId", w["id"]}})) EXPECT_NE(row["status"], "running") << row.dump();
  }
  EXPECT_EQ(fake_starts(), 2u);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((root.path() / "data" / "com.tarnwheel.desktop" / "tarnwheel.db").c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tasks WHERE status = 'running'", -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(q, 0), 0) << "a task (a member's hidden one among them) was left running";
  sqlite3_finalize(q);
  sqlite3_close(db);
}

}  // namespace
}  // namespace tw::testing
