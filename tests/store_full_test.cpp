// The store refusing writes through the running program: its data folder on a small
// filesystem filled to the last byte, then freed. A task's turn end, a group message, a
// member's reply and a board change made while it is full each answer or show the failure
// with the reason, nothing is shown that is not on disk, no id is handed out twice, no task
// stays running, and all of it works again once there is room, without a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <set>

#include "store/new_task_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"
#include "support/agent_task.h"
#include "support/real_cli.h"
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

// On a full disk a status's statement runs and its commit fails. The kept status stays kept
// through every refused commit, and through a later status whose commit was refused as well;
// it goes once a commit of it succeeds.
TEST(StoreFull, AKeptStatusIsForgottenOnlyOnceACommitOfItSucceeds) {
  TempDir root;
  SmallFilesystem disk(root.path() / "data", 16u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no small filesystem can be mounted here: " << disk.reason();
  auto st = testkit::open_state(root.path() / "data");
  int64_t task = 0;
  {
    auto c = st->db->lock();
    auto ws = store::upsert_workspace(*c, "w", root.path().string(), false);
    task = store::create_task_with_config(*c, ws.id, "t", store::NewTaskConfig{}).id;
    store::set_task_status(*c, task, store::TaskStatus::kRunning);
  }
  auto status_of = [&] { return store::get_task(*st->db->lock(), task).status; };
  disk.fill();
  auto write = [&](store::TaskStatus status) -> std::optional<std::string> {
    try {
      auto c = st->db->lock();
      store::in_transaction(*c, [&] {
        store::set_task_status(*c, task, status);
        store::touch_task_activity(*c, task);
      });
    } catch (const AppError& e) {
      return e.text();
    }
    return std::nullopt;
  };
  auto refused = write(store::TaskStatus::kSuccess);
  ASSERT_TRUE(refused) << "the full disk took the commit";
  EXPECT_NE(refused->find(kFull), std::string::npos) << *refused;
  EXPECT_TRUE(store::keep_unsaved_status(*st->db->lock(), task, store::TaskStatus::kSuccess));
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto stored = store::store_unsaved_statuses(*st->db->lock());
    EXPECT_TRUE(stored.written.empty());
    ASSERT_TRUE(stored.refused) << "attempt " << attempt;
    EXPECT_NE(stored.refused->find(kFull), std::string::npos) << *stored.refused;
    EXPECT_TRUE(stored.again) << "the status was forgotten by a commit that failed, attempt " << attempt;
  }
  // Another status of the task whose commit is refused too does not stand in for it.
  EXPECT_TRUE(write(store::TaskStatus::kIdle));
  EXPECT_EQ(status_of(), store::TaskStatus::kRunning);

  disk.free();
  auto stored = store::store_unsaved_statuses(*st->db->lock());
  EXPECT_FALSE(stored.refused) << stored.refused.value_or("");
  EXPECT_EQ(stored.written, (std::vector<std::pair<int64_t, store::TaskStatus>>{{task, store::TaskStatus::kSuccess}}));
  EXPECT_FALSE(stored.again);
  EXPECT_EQ(status_of(), store::TaskStatus::kSuccess);
  // Nothing is kept now: a new refusal starts a retry of its own.
  EXPECT_TRUE(store::keep_unsaved_status(*st->db->lock(), task, store::TaskStatus::kError));
}

// A turn's end refused for 20 s: the window sees the failure at once, the task's interval
// schedule is held back meanwhile (the store reads it running), and once there is room the
// status is stored within the retry's longest wait and the schedule fires again.
TEST(StoreFull, AStatusRefusedForLongIsStoredOnceThereIsRoomAndItsScheduleFiresAgain) {
  TempDir root;
  SmallFilesystem disk(root.path() / "data", 64u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no small filesystem can be mounted here: " << disk.reason();
  const fs::path log = root.path() / "fake-log", marks = root.path() / "marks";
  fs::create_directories(log);
  fs::create_directories(marks);
  auto mark = [&](const std::string& name) { return (marks / name).string(); };
  const Json runs = Json::array({Json::array({
      Json{{"read", "user"}, {"echo", true}}, init("s-sched"), Json{{"touch", mark("first-read")}},
      Json{{"wait_file", mark("first-go")}}, say("first"), result(),
      Json{{"read", "user"}, {"echo", true}}, Json{{"touch", mark("second-read")}}, say("second"), result(),
  })});
  std::ofstream(root.path() / "scenario.json") << Json{{"runs", runs}}.dump();
  AgentTask t(root.path(), root.path() / "work", fs::path(TW_SOURCE_DIR) / "tests/fakes/claude/claude",
              {{"FAKE_CLAUDE_SCENARIO", (root.path() / "scenario.json").string()},
               {"FAKE_CLAUDE_LOG", log.string()},
               {"TARNWHEEL_SCHEDULER_PERIOD_MS", "200"}});
  t.ok("get_example_workspace_path", Json::object());
  const std::string task = std::to_string(t.id());
  auto fired = [&] {
    size_t n = 0;
    for (const auto& e : t.seen) n += is_event(e, "schedule/fired") && e["payload"]["taskId"] == t.id();
    return n;
  };
  const Json text = Json::array({{{"kind", "text"}, {"text", "每轮检查"}}});
  t.ok("create_schedule", {{"taskId", t.id()}, {"spec", {{"kind", "every_interval"}, {"seconds", 1}}}, {"label", "l"},
                           {"parts", text}, {"displaySegments", text}});
  t.wait_event([&](const Json& e) { return is_event(e, "schedule/fired"); }, "the schedule's first firing", 30s);
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(mark("first-read")); }, 30s)) << t.program().stderr_text();
  t.drain();

  disk.fill();
  std::ofstream(mark("first-go")).close();
  Json note = t.wait_event(
      [&](const Json& e) {
        return is_event(e, "event/" + task) && e["payload"]["kind"] == "system_note" &&
               e["payload"].value("level", "") == "error";
      },
      "the note that the turn's status is not saved");
  EXPECT_NE(note["payload"]["text"].get<std::string>().find(kFull), std::string::npos) << note.dump();
  t.wait_status("error");
  // Full for 20 s, several of the retry's waits: the status stays kept, the schedule waits.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) t.drain(1s);
  EXPECT_EQ(fired(), 1u) << "a schedule of a task the store reads running fired";
  EXPECT_EQ(t.task_row()["status"], "running");

  disk.free();
  const auto freed = std::chrono::steady_clock::now();
  t.wait_status("success", 30s);
  const auto waited = std::chrono::steady_clock::now() - freed;
  EXPECT_LT(waited, 12s) << "the status came " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                         << " ms after there was room";
  EXPECT_EQ(t.task_row()["status"], "success");
  // The scheduler may have fired between the status's commit and its event.
  if (fired() < 2) {
    t.wait_event([&](const Json&) { return fired() >= 2; }, "the schedule's firing once the status is stored", 30s);
  }
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(mark("second-read")); }, 30s))
      << "the second firing's message did not reach the CLI" << t.program().stderr_text();
}

// The real Claude Code CLI answers a turn while its home fills up: the Bash call of the
// turn runs for eight seconds, the disk is filled meanwhile, and the reply streams to its
// end, but the CLI cannot write it to its transcript (nor, when the data folder is in the
// same home, can the store take the turn's end). The chat says the reply may be missing.
void reply_on_a_full_home(bool data_in_home) {
  const fs::path cli = real_claude_cli();
  if (cli.empty()) GTEST_SKIP() << kPeersMissing;
  TempDir root;
  SmallFilesystem disk(root.path() / "home", 64u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no small filesystem can be mounted here: " << disk.reason();
  FakeModel model(root.path() / "api.log");
  auto env = real_claude_env(model, root.path() / "tmp");
  if (data_in_home) env["XDG_DATA_HOME"] = (root.path() / "home" / ".local" / "share").string();
  AgentTask t(root.path(), root.path() / "work", cli, env, "bypassPermissions");
  const std::string task = std::to_string(t.id());
  t.send("ONE");
  t.wait_status("success");
  t.drain();

  t.send("please RUN_SLEEP");
  t.wait_event([&](const Json& e) { return is_event(e, "event/" + task) && e["payload"]["kind"] == "tool_use"; },
               "the turn's Bash call");
  disk.fill();
  Json note = t.wait_event(
      [&](const Json& e) {
        return is_event(e, "event/" + task) && e["payload"]["kind"] == "system_note" &&
               e["payload"].value("text", "").find("重启后此处显示的回复可能缺失") != std::string::npos;
      },
      "the note that the reply may be missing after a restart", 60s);
  EXPECT_EQ(note["payload"].value("level", ""), "error");
  const std::string text = note["payload"]["text"];
  // The reason is the CLI's transcript, or the store's refusal of the turn's end.
  EXPECT_TRUE(text.find("Claude Code 的会话记录") != std::string::npos ||
              (data_in_home && text.find(kFull) != std::string::npos))
      << text;
  t.drain(2s);
  const std::string shown = data_in_home ? "error" : "success";
  bool ended = false;
  size_t reply_notes = 0, status_notes = 0;
  for (const auto& e : t.seen) {
    ended |= is_event(e, "task/status") && e["payload"]["taskId"] == t.id() && e["payload"]["status"] == shown;
    if (!is_event(e, "event/" + task) || e["payload"]["kind"] != "system_note") continue;
    const std::string said = e["payload"].value("text", "");
    reply_notes += said.find("重启后此处显示的回复可能缺失") != std::string::npos;
    status_notes += said.find("本轮结束的状态未能保存") != std::string::npos && said.find(kFull) != std::string::npos;
  }
  EXPECT_EQ(reply_notes, 1u) << "the same loss was told more than once";
  EXPECT_EQ(status_notes, data_in_home ? 1u : 0u);
  EXPECT_TRUE(ended) << "the turn's end was not shown as " << shown;
  disk.free();
}

TEST(StoreFull, AReplyTheCliCouldNotWriteOnAFullHomeSaysSo) { reply_on_a_full_home(false); }
TEST(StoreFull, AReplyOnAWholeFullHomeStoreIncludedSaysSo) { reply_on_a_full_home(true); }

}  // namespace
}  // namespace tw::testing
