// A task's life through the real program and a fake `claude`: send, stop mid-turn, send
// again and interrupt, load the history, fork to a new task, and edit and resend an earlier
// message with the code rolled back; then code checkpoints of three sends on a real
// repository. The fake CLI speaks stream JSON but keeps no transcript, so the test writes
// the session's transcript lines itself, where and when the CLI would.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <set>
#include <tuple>

#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::process_alive;
using testkit::read_file;
using testkit::read_jsonl;
using testkit::write_file;

constexpr const char* kSession = "sess-life";

Json write(Json line) { return Json{{"write", std::move(line)}}; }
Json read_user() { return Json{{"read", "user"}, {"echo", true}}; }
Json init_line() { return write({{"type", "system"}, {"subtype", "init"}, {"session_id", kSession}}); }
Json assistant(const std::string& text) {
  return write({{"type", "assistant"},
                {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}},
                {"parent_tool_use_id", nullptr}});
}
Json result_line() { return write({{"type", "result"}, {"subtype", "success"}, {"is_error", false}}); }

// Transcript records as Claude Code writes them (the members the readers look at).
std::string user_record(const std::string& text, const std::string& prompt) {
  return Json{{"type", "user"},
              {"promptId", prompt},
              {"uuid", "u-" + prompt},
              {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}
std::string assistant_record(const std::string& text, const std::string& prompt) {
  return Json{{"type", "assistant"},
              {"promptId", prompt},
              {"uuid", "a-" + prompt},
              {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}
             .dump() +
         "\n";
}

void append_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

// Claude Code's project folder name of a working directory (ASCII paths only here).
std::string project_dir_name(const std::string& cwd) {
  std::string out = cwd;
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

std::vector<std::string> backups_of(const fs::path& transcript) {
  std::vector<std::string> out;
  const std::string prefix = transcript.filename().string() + ".bak.";
  for (auto& e : fs::directory_iterator(transcript.parent_path())) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int run(const std::string& command) { return std::system(command.c_str()); }

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    fs::create_directories(log_);
  }

  void start(const Json& runs) {
    std::ofstream(root_.path() / "scenario.json") << Json{{"runs", runs}}.dump();
    launch();
    ok("set_cli_path", {{"kind", "claude"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude"}});
    Json workspace = ok("open_workspace", {{"path", work_.string()}});
    workspace_id_ = workspace["id"];
    Json task = ok("create_task", {{"workspaceId", workspace_id_},
                                   {"title", "lifecycle"},
                                   {"model", "sonnet"},
                                   {"effort", "high"},
                                   {"permissionMode", "default"},
                                   {"cliKind", "claude"}});
    task_ = task["id"];
    ASSERT_GT(task_, 0);
  }

  // The program on the test's folders, and a window connected to it.
  void launch() {
    program_.emplace(root_.path(), std::vector<std::string>{},
                     std::map<std::string, std::string>{
                         {"FAKE_CLAUDE_SCENARIO", (root_.path() / "scenario.json").string()},
                         {"FAKE_CLAUDE_LOG", log_.string()},
                         {"GIT_CONFIG_GLOBAL", "/dev/null"},
                         {"GIT_CONFIG_NOSYSTEM", "1"}});
    ws_.emplace(program_->port(), window_options(*program_));
  }

  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 30s); }
  std::string err(const std::string& cmd, const Json& args) { return ws_->err(cmd, args, 30s); }

  Json wait_event(const std::function<bool(const Json&)>& pred, const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (!e) continue;
      if (pred(*e)) return *e;
    }
    ADD_FAILURE() << "event not seen: " << what << "\n" << program_->stderr_text();
    return nullptr;
  }
  void wait_text(const std::string& text) {
    wait_event(
        [&](const Json& e) {
          return e["event"] == "event/" + std::to_string(task_) &&
                 e["payload"].value("kind", "") == "assistant_text" &&
                 e["payload"].dump().find(text) != std::string::npos;
        },
        "assistant text " + text);
  }
  void wait_status(const std::string& status) {
    wait_event(
        [&](const Json& e) {
          return e["event"] == "task/status" && e["payload"]["taskId"] == task_ &&
                 e["payload"]["status"] == status;
        },
        "task/status " + status);
  }

  Json send(const std::string& text, std::optional<uint32_t> ordinal = std::nullopt) {
    Json part = {{"kind", "text"}, {"text", text}};
    Json args = {{"taskId", task_}, {"parts", {part}}, {"displaySegments", {part}}};
    if (ordinal) args["userOrdinal"] = *ordinal;
    return ok("send_message", args);
  }

  Json task_row(int64_t id) {
    for (const auto& t : ok("list_tasks", {{"workspaceId", workspace_id_}})) {
      if (t["id"] == id) return t;
    }
    ADD_FAILURE() << "task " << id << " not listed";
    return nullptr;
  }

  // User and assistant texts of a loaded history, in order, as "role: text".
  std::vector<std::string> conversation(int64_t id) {
    std::vector<std::string> out;
    for (const auto& m : ok("load_history", {{"taskId", id}})) {
      if (m["role"] == "user" || m["role"] == "assistant") {
        out.push_back(m["role"].get<std::string>() + ": " + m["text"].get<std::string>());
      }
    }
    return out;
  }

  std::vector<Json> starts() { return read_jsonl(log_ / "starts.jsonl"); }
  fs::path project_dir() { return root_.path() / "home" / ".claude" / "projects" / project_dir_name(work_.string()); }
  fs::path store_dir() {
    return root_.path() / "data" / "com.tarnwheel.desktop" / "checkpoints" / std::to_string(task_) / "snap.git";
  }
  std::vector<std::string> store_refs() {
    std::string out_file = (root_.path() / "refs.txt").string();
    EXPECT_EQ(run("git --git-dir '" + store_dir().string() + "' for-each-ref --format='%(refname)' > '" +
                  out_file + "'"),
              0);
    std::vector<std::string> refs;
    std::ifstream in(out_file);
    for (std::string l; std::getline(in, l);) refs.push_back(l);
    return refs;
  }

  TempDir root_;
  fs::path work_ = root_.path() / "work";
  fs::path log_ = root_.path() / "fake-log";
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  int64_t workspace_id_ = 0;
  int64_t task_ = 0;
};

TEST_F(LifecycleTest, SendStopInterruptHistoryForkAndEditResend) {
  const Json runs = Json::array({
      // First process: a whole turn, then a turn that is stopped while it runs.
      Json::array({read_user(), init_line(), assistant("answer one"), result_line(), read_user(),
                   Json{{"grandchild", true}}, assistant("working on two"), Json{{"hang", true}}}),
      // Second process (the session resumed): a turn that is interrupted.
      Json::array({read_user(), init_line(), assistant("thinking about three"), Json{{"read", "control_request"}},
                   write({{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true}})}),
      // Third process, after the rollback: the edited message.
      Json::array({read_user(), init_line(), assistant("edited answer"), result_line()}),
  });
  write_file(work_ / "a.txt", "v0\n");
  start(runs);
  const fs::path transcript = project_dir() / (std::string(kSession) + ".jsonl");
  const fs::path sidecar = project_dir() / (std::string(kSession) + ".segments.jsonl");

  // Turn 1 runs to its end; the CLI has recorded it in the session transcript.
  EXPECT_TRUE(send("first").is_null());
  wait_status("success");
  EXPECT_EQ(task_row(task_)["claude_session_id"], kSession);
  const std::string turn_one = user_record("first", "p1") + assistant_record("answer one", "p1");
  append_file(transcript, turn_one);

  // Turn 2 is stopped while it runs: the process tree goes, the task is idle, and only the
  // stopped prompt leaves the transcript (after a copy of the whole file was made).
  write_file(work_ / "a.txt", "v1\n");
  EXPECT_TRUE(send("second").is_null());
  wait_text("working on two");
  EXPECT_EQ(task_row(task_)["status"], "running");
  const std::string stopped = user_record("second", "p2") + assistant_record("partial", "p2") +
                              R"({"type":"assistant","promptId":"p2","mess)" "\n";
  append_file(transcript, stopped);
  const pid_t first_pid = starts().at(0)["pid"];
  const pid_t grandchild = std::stoi(read_file(log_ / "grandchildren.txt"));
  ASSERT_TRUE(process_alive(grandchild));

  EXPECT_TRUE(ok("stop_task", {{"taskId", task_}}).is_null());
  wait_status("idle");
  EXPECT_TRUE(testkit::gone_within(first_pid));
  EXPECT_TRUE(testkit::gone_within(grandchild));
  EXPECT_EQ(task_row(task_)["status"], "idle");
  EXPECT_EQ(task_row(task_)["claude_session_id"], kSession);
  EXPECT_EQ(read_file(transcript), turn_one);
  auto backups = backups_of(transcript);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(transcript.parent_path() / backups[0]), turn_one + stopped);

  // Turn 3 resumes the session in a new process and is interrupted: the process stays, the
  // reader ends the turn and the task is idle.
  write_file(work_ / "a.txt", "v2\n");
  EXPECT_TRUE(send("third").is_null());
  wait_text("thinking about three");
  append_file(transcript, user_record("third", "p3") + assistant_record("thinking about three", "p3"));
  EXPECT_TRUE(ok("interrupt_task", {{"taskId", task_}}).is_null());
  wait_status("idle");
  ASSERT_EQ(starts().size(), 2u);
  auto argv = starts()[1]["argv"].get<std::vector<std::string>>();
  // The session as one argument.
  EXPECT_NE(std::find(argv.begin(), argv.end(), std::string("--resume=") + kSession), argv.end());
  const pid_t second_pid = starts()[1]["pid"];
  EXPECT_TRUE(process_alive(second_pid));
  Json interrupt;
  for (const auto& l : read_jsonl(log_ / "stdin.jsonl")) {
    Json line = Json::parse(l["line"].get<std::string>());
    if (line["type"] == "control_request") interrupt = line;
  }
  ASSERT_FALSE(interrupt.is_null());
  EXPECT_EQ(interrupt["request"], (Json{{"subtype", "interrupt"}}));
  EXPECT_EQ(interrupt["request_id"].get<std::string>().rfind("int-", 0), 0u) << interrupt.dump();
  // The agent changes a file during the turn.
  write_file(work_ / "a.txt", "v3\n");
  write_file(work_ / "b.txt", "made during turn three\n");

  // The history: the stopped message is gone; the third message shows its own segments
  // although the stopped one was numbered alike.
  EXPECT_EQ(conversation(task_), (std::vector<std::string>{"user: first", "assistant: answer one", "user: third",
                                                           "assistant: thinking about three"}));
  Json history = ok("load_history", {{"taskId", task_}});
  for (const auto& m : history) {
    if (m["role"] == "user" && m["text"] == "third") {
      EXPECT_EQ(m["segments"], (Json::array({{{"kind", "text"}, {"text", "third"}}}))) << m.dump();
    }
  }

  // Fork through the first message: a new task whose session is a copy cut before the
  // second user message; the source keeps its files.
  const std::string source_before = read_file(transcript);
  Json forked = ok("fork_task_to_new_session", {{"taskId", task_}, {"throughUserOrdinal", 0}});
  ASSERT_TRUE(forked.is_object());
  EXPECT_EQ(forked["title"], "lifecycle（分叉）");
  EXPECT_EQ(forked["workspace_id"], workspace_id_);
  EXPECT_EQ(forked["status"], "idle");
  const std::string new_session = forked["claude_session_id"];
  EXPECT_EQ(new_session.size(), 36u);
  EXPECT_NE(new_session, kSession);
  EXPECT_EQ(read_file(project_dir() / (new_session + ".jsonl")), turn_one);
  for (const auto& e : read_jsonl(project_dir() / (new_session + ".segments.jsonl"))) {
    EXPECT_LT(e["ordinal"].get<int>(), 1) << e.dump();
  }
  EXPECT_EQ(conversation(forked["id"]), (std::vector<std::string>{"user: first", "assistant: answer one"}));
  EXPECT_EQ(read_file(transcript), source_before);
  EXPECT_EQ(task_row(forked["id"])["title"], "lifecycle（分叉）");

  // Edit and resend the third message (user ordinal 1) with the code rolled back, in the
  // order the window runs it: restore, roll the session back, send.
  EXPECT_EQ(ok("list_code_checkpoint_ordinals", {{"taskId", task_}}), (Json{0, 1}));
  Json changed = ok("code_checkpoint_diff_files", {{"taskId", task_}, {"userOrdinal", 1}});
  std::set<std::string> changed_paths;
  for (const auto& f : changed) changed_paths.insert(f["path"]);
  EXPECT_EQ(changed_paths, (std::set<std::string>{"a.txt", "b.txt"})) << changed.dump();
  EXPECT_TRUE(ok("restore_code_checkpoint", {{"taskId", task_}, {"userOrdinal", 1}}).is_null());
  EXPECT_EQ(read_file(work_ / "a.txt"), "v2\n");
  EXPECT_FALSE(fs::exists(work_ / "b.txt"));

  EXPECT_TRUE(ok("fork_session_at_user_message", {{"taskId", task_}, {"userMessageIndex", 1}}).is_null());
  EXPECT_TRUE(testkit::gone_within(second_pid));
  EXPECT_EQ(read_file(transcript), turn_one);
  EXPECT_EQ(task_row(task_)["claude_session_id"], kSession);
  backups = backups_of(transcript);
  ASSERT_EQ(backups.size(), 2u);
  bool cut_backup = false;
  for (const auto& b : backups) cut_backup |= read_file(transcript.parent_path() / b) == source_before;
  EXPECT_TRUE(cut_backup);

  EXPECT_TRUE(send("third, edited", 1).is_null());
  wait_status("success");
  ASSERT_EQ(starts().size(), 3u);
  argv = starts()[2]["argv"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(argv.begin(), argv.end(), std::string("--resume=") + kSession), argv.end());
  append_file(transcript, user_record("third, edited", "p4") + assistant_record("edited answer", "p4"));

  EXPECT_EQ(conversation(task_), (std::vector<std::string>{"user: first", "assistant: answer one",
                                                           "user: third, edited", "assistant: edited answer"}));
  // The sidecar only ever grew: one entry per message that reached the CLI once its session
  // was known, the latest of an ordinal being the one shown.
  std::vector<std::pair<int, std::string>> entries;
  for (const auto& e : read_jsonl(sidecar)) {
    entries.emplace_back(e["ordinal"].get<int>(), e["segments"].dump());
  }
  const std::string seg = R"([{"kind":"text","text":")";
  EXPECT_EQ(entries, (std::vector<std::pair<int, std::string>>{{1, seg + "second\"}]"},
                                                               {1, seg + "third\"}]"},
                                                               {1, seg + "third, edited\"}]"}}));
  EXPECT_EQ(ok("list_code_checkpoint_ordinals", {{"taskId", task_}}), (Json{0, 1}));
  EXPECT_EQ(task_row(task_)["status"], "success");
}

// A turn stopped while its tools run: every card it opened and did not end ends as the
// user's interruption, a sub-agent's with its parent; a card that had its result keeps it.
TEST_F(LifecycleTest, AStoppedTurnEndsTheToolCardsItLeftOpenAsInterrupted) {
  auto tool_use = [](const char* id, const char* name, Json parent) {
    Json block = {
        {"type", "tool_use"}, {"id", id}, {"name", name}, {"input", {{"command", "sleep 60"}}}};
    return write({{"type", "assistant"},
                  {"message", {{"content", Json::array({block})}}},
                  {"parent_tool_use_id", parent}});
  };
  Json done = {{"type", "tool_result"}, {"tool_use_id", "toolu_ls"}, {"content", "a.txt"}};
  start(Json::array(
      {Json::array({read_user(), init_line(), tool_use("toolu_task", "Task", nullptr),
                    tool_use("toolu_ls", "Bash", "toolu_task"),
                    write({{"type", "user"},
                           {"message", {{"role", "user"}, {"content", Json::array({done})}}},
                           {"parent_tool_use_id", "toolu_task"}}),
                    tool_use("toolu_sleep", "Bash", "toolu_task"), assistant("waiting"),
                    Json{{"hang", true}}})}));
  EXPECT_TRUE(send("go").is_null());
  wait_text("waiting");

  EXPECT_TRUE(ok("stop_task", {{"taskId", task_}}).is_null());
  std::vector<Json> ended;
  wait_event(
      [&](const Json& e) {
        if (e["event"] == "event/" + std::to_string(task_) &&
            e["payload"].value("kind", "") == "tool_result") {
          ended.push_back(e["payload"]);
        }
        return ended.size() == 2;
      },
      "the open cards' ends");
  EXPECT_EQ(ended, (std::vector<Json>{{{"kind", "tool_result"},
                                       {"tool_use_id", "toolu_task"},
                                       {"content", "已被你中断"},
                                       {"is_error", true}},
                                      {{"kind", "tool_result"},
                                       {"tool_use_id", "toolu_sleep"},
                                       {"content", "已被你中断"},
                                       {"is_error", true},
                                       {"parentToolUseId", "toolu_task"}}}));
  EXPECT_EQ(task_row(task_)["status"], "idle");
}

TEST_F(LifecycleTest, ThreeSendsMakeThreeCheckpointsOnARepository) {
  Json turn = Json::array({read_user(), init_line(), assistant("ok"), result_line()});
  start(Json::array({Json::array({turn[0], turn[1], turn[2], turn[3], turn[0], turn[2], turn[3], turn[0], turn[2],
                                  turn[3]})}));
  ASSERT_EQ(run("git -C '" + work_.string() + "' init -q"), 0);
  write_file(work_ / ".gitignore", "*.log\n");
  write_file(work_ / "a.txt", "one\n");
  write_file(work_ / "gone.txt", "bye\n");
  ASSERT_EQ(run("cd '" + work_.string() + "' && git add -A && git -c user.name=t -c user.email=t@t commit -qm init"),
            0);
  const std::string user_head = read_file(work_ / ".git" / "HEAD");

  auto send_and_finish = [&](const std::string& text) {
    EXPECT_TRUE(send(text).is_null());
    wait_status("success");
  };
  send_and_finish("one");  // checkpoint 0: a.txt "one", gone.txt
  write_file(work_ / "a.txt", "one\ntwo\n");
  send_and_finish("two");  // checkpoint 1: a.txt grew
  write_file(work_ / ":(glob)*", "literal\n");
  send_and_finish("three");  // checkpoint 2: a file named like pathspec magic
  EXPECT_EQ(ok("list_code_checkpoint_ordinals", {{"taskId", task_}}), (Json{0, 1, 2}));

  // Since checkpoint 0: gone.txt deleted, a.txt grew, a new file, an ignored file. The lists
  // read from the current files to the checkpoint: what a restore would change (the new file
  // goes, the deleted one comes back, the line written since is taken out).
  fs::remove(work_ / "gone.txt");
  write_file(work_ / "x.log", "ignored\n");
  std::map<std::string, Json> since0;
  for (const auto& f : ok("code_checkpoint_diff_files", {{"taskId", task_}, {"userOrdinal", 0}}))
    since0[f["path"]] = f;
  const auto change = [](const char* path, const char* status, int ins, int del) {
    return Json{{"path", path},
                {"status", status},
                {"insertions", ins},
                {"deletions", del},
                {"isUntracked", false}};
  };
  EXPECT_EQ(since0, (std::map<std::string, Json>{{":(glob)*", change(":(glob)*", "D", 0, 1)},
                                                 {"a.txt", change("a.txt", "M", 0, 1)},
                                                 {"gone.txt", change("gone.txt", "A", 1, 0)}}));
  std::map<std::string, std::string> status;
  for (const auto& f : ok("code_checkpoint_diff_files", {{"taskId", task_}, {"userOrdinal", 2}})) {
    status[f["path"]] = f["status"];
  }
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"gone.txt", "A"}}));

  // The file diffs run the same way. The pathspec-looking name is one file, not a pattern
  // matching every file.
  std::string diff = ok("code_checkpoint_file_diff", {{"taskId", task_}, {"userOrdinal", 1}, {"path", ":(glob)*"}});
  EXPECT_NE(diff.find("--- a/:(glob)*\n+++ /dev/null\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("\n-literal\n"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("a.txt"), std::string::npos) << diff;
  diff =
      ok("code_checkpoint_file_diff", {{"taskId", task_}, {"userOrdinal", 0}, {"path", "a.txt"}});
  EXPECT_NE(diff.find("@@ -1,2 +1 @@\n one\n-two\n"), std::string::npos) << diff;
  diff = ok("code_checkpoint_file_diff",
            {{"taskId", task_}, {"userOrdinal", 0}, {"path", "gone.txt"}});
  EXPECT_NE(diff.find("--- /dev/null\n+++ b/gone.txt\n"), std::string::npos) << diff;

  EXPECT_TRUE(ok("restore_code_checkpoint", {{"taskId", task_}, {"userOrdinal", 1}}).is_null());
  EXPECT_EQ(read_file(work_ / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(work_ / "gone.txt"), "bye\n");
  EXPECT_FALSE(fs::exists(work_ / ":(glob)*"));
  EXPECT_TRUE(fs::exists(work_ / "x.log"));
  EXPECT_EQ(ok("list_code_checkpoint_ordinals", {{"taskId", task_}}), (Json{0, 1}));
  int safety = 0;
  for (const auto& r : store_refs()) safety += r.rfind("refs/tarnwheel/checkpoints/safety/", 0) == 0;
  EXPECT_EQ(safety, 1);
  // The user's own repository was not touched.
  EXPECT_EQ(read_file(work_ / ".git" / "HEAD"), user_head);
  EXPECT_EQ(run("git -C '" + work_.string() + "' for-each-ref refs/tarnwheel | grep -q ."), 256);
}

// A checkpoint that cannot be taken (the store cannot write the object of a file made since
// the last one) is told to the window with its reason, under the message of its ordinal; the
// message then has no checkpoint, and the diffs answer so, as a restore does.
TEST_F(LifecycleTest, ACheckpointThatCannotBeTakenIsToldAndAnsweredAsMissing) {
  Json turn = Json::array({read_user(), init_line(), assistant("ok"), result_line()});
  start(Json::array({Json::array({turn[0], turn[1], turn[2], turn[3], turn[0], turn[2], turn[3]})}));
  write_file(work_ / "a.txt", "one\n");
  EXPECT_TRUE(send("one").is_null());
  wait_status("success");  // checkpoint 0
  ASSERT_EQ(ok("list_code_checkpoint_ordinals", {{"taskId", task_}}), (Json{0}));

  // A large file made since, whose object's fan-out folder in the store is a file.
  fs::path fan;
  for (int i = 0; fan.empty() || fs::exists(fan); ++i) {
    write_file(work_ / "big.bin", std::string(3 << 20, 'x') + std::to_string(i));
    const fs::path out = root_.path() / "blob.txt";
    ASSERT_EQ(run("git hash-object '" + (work_ / "big.bin").string() + "' > '" + out.string() + "'"), 0);
    fan = store_dir() / "objects" / read_file(out).substr(0, 2);
  }
  write_file(fan, "not a folder\n");
  EXPECT_TRUE(send("two").is_null());
  Json told = wait_event(
      [&](const Json& e) {
        return e["event"] == "event/" + std::to_string(task_) && e["payload"].value("kind", "") == "checkpoint_failed";
      },
      "the failed checkpoint");
  EXPECT_EQ(told["payload"]["ord"], 1);
  EXPECT_NE(told["payload"].value("reason", "").find("git command failed"), std::string::npos) << told.dump();
  wait_status("success");  // the turn ran all the same
  fs::remove(fan);

  EXPECT_EQ(ok("list_code_checkpoint_ordinals", {{"taskId", task_}}), (Json{0}));
  const std::string missing = "not found: no code checkpoint for ordinal 1";
  EXPECT_EQ(err("code_checkpoint_diff_files", {{"taskId", task_}, {"userOrdinal", 1}}), missing);
  EXPECT_EQ(err("code_checkpoint_file_diff", {{"taskId", task_}, {"userOrdinal", 1}, {"path", "big.bin"}}), missing);
  EXPECT_EQ(err("restore_code_checkpoint", {{"taskId", task_}, {"userOrdinal", 1}}), missing);
  EXPECT_TRUE(fs::exists(work_ / "big.bin"));
  // The message before it still has its checkpoint, and the large file shows as made since.
  Json since = ok("code_checkpoint_diff_files", {{"taskId", task_}, {"userOrdinal", 0}});
  ASSERT_EQ(since.size(), 1u) << since.dump();
  EXPECT_EQ(since[0]["path"], "big.bin");
}

// A transcript that ends inside a line once the turn is over cannot give its last record
// back after a restart: the chat says the reply may be missing. A turn whose transcript ends
// on a whole line says nothing of the kind.
TEST_F(LifecycleTest, ATranscriptEndingInATornLineAfterTheTurnIsToldInTheChat) {
  const fs::path transcript = project_dir() / (std::string(kSession) + ".jsonl");
  auto append = [&](const std::string& text) { return Json{{"append", {{"file", transcript.string()}, {"text", text}}}}; };
  start(Json::array({Json::array({read_user(), init_line(), append(user_record("one", "p1")), assistant("answer one"),
                                  append(assistant_record("answer one", "p1")), result_line(), read_user(),
                                  append(user_record("two", "p2")), assistant("answer two"),
                                  append(assistant_record("answer two", "p2").substr(0, 40)), result_line()})}));
  auto notes_until_status = [&] {
    std::vector<std::string> notes;
    wait_event(
        [&](const Json& e) {
          if (e["event"] == "event/" + std::to_string(task_) && e["payload"].value("kind", "") == "system_note") {
            notes.push_back(e["payload"].value("text", ""));
          }
          return e["event"] == "task/status" && e["payload"]["taskId"] == task_ && e["payload"]["status"] == "success";
        },
        "the turn's end");
    return notes;
  };
  EXPECT_TRUE(send("one").is_null());
  EXPECT_EQ(notes_until_status(), std::vector<std::string>{});
  EXPECT_TRUE(send("two").is_null());
  EXPECT_EQ(notes_until_status(), (std::vector<std::string>{
                                      "本轮回复未能保存（Claude Code 的会话记录末行不完整），重启后此处显示的回复可能缺失。"}));
}

// The answers to a turn's permission prompts, which Claude Code's transcript does not keep,
// read back after a restart as the notes the window showed, each after the tool call it
// answered.
TEST_F(LifecycleTest, PermissionAnswersReadBackAfterARestartAfterTheirToolCalls) {
  const fs::path transcript = project_dir() / (std::string(kSession) + ".jsonl");
  auto append = [&](const Json& record) {
    return Json{{"append", {{"file", transcript.string()}, {"text", record.dump() + "\n"}}}};
  };
  auto tool_use = [](const char* id, const char* name) {
    return Json{
        {"type", "assistant"},
        {"message",
         {{"role", "assistant"},
          {"content",
           Json::array(
               {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}}})}}},
        {"parent_tool_use_id", nullptr}};
  };
  auto tool_result = [](const char* id, const char* text) {
    return Json{
        {"type", "user"},
        {"message",
         {{"role", "user"},
          {"content",
           Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}}})}}},
        {"parent_tool_use_id", nullptr}};
  };
  auto ask = [](const char* request, const char* tool, const char* tool_use_id) {
    return write({{"type", "control_request"},
                  {"request_id", request},
                  {"request",
                   {{"subtype", "can_use_tool"},
                    {"tool_name", tool},
                    {"input", Json::object()},
                    {"tool_use_id", tool_use_id}}}});
  };
  Json run =
      Json::array({read_user(), init_line(), append(Json::parse(user_record("edit it", "p1")))});
  for (auto [id, tool, request, outcome] :
       {std::tuple{"toolu_w", "Write", "r1", "written"},
        std::tuple{"toolu_b", "Bash", "r2", "denied by the user"}}) {
    run.push_back(write(tool_use(id, tool)));
    run.push_back(append(tool_use(id, tool)));
    run.push_back(ask(request, tool, id));
    run.push_back(Json{{"read", "control_response"}});
    run.push_back(write(tool_result(id, outcome)));
    run.push_back(append(tool_result(id, outcome)));
  }
  run.push_back(assistant("all done"));
  run.push_back(append(Json::parse(assistant_record("all done", "p1"))));
  run.push_back(result_line());
  start(Json::array({run}));
  EXPECT_TRUE(send("edit it").is_null());
  for (auto [request, behavior] : {std::pair{"r1", "allow"}, std::pair{"r2", "deny"}}) {
    wait_event(
        [&](const Json& e) {
          return e["event"] == "event/" + std::to_string(task_) &&
                 e["payload"].value("kind", "") == "permission_request" &&
                 e["payload"].value("request_id", "") == request;
        },
        std::string("permission request ") + request);
    EXPECT_TRUE(ok("respond_permission",
                   {{"taskId", task_}, {"requestId", request}, {"behavior", behavior}})
                    .is_null());
  }
  wait_status("success");
  const Json live = ok("load_history", {{"taskId", task_}});

  ws_.reset();
  program_.reset();
  launch();
  const Json loaded = ok("load_history", {{"taskId", task_}});
  std::vector<std::string> shape;
  for (const auto& e : loaded) {
    const std::string role = e["role"];
    shape.push_back(role == "tool_call" ? role + " " + e["tool_use_id"].get<std::string>()
                    : role == "system_note"
                        ? role + " " + e.value("behavior", "") + " " + e.value("tool_name", "")
                        : role);
  }
  EXPECT_EQ(shape,
            (std::vector<std::string>{"user", "tool_call toolu_w", "system_note allow Write",
                                      "tool_call toolu_b", "system_note deny Bash", "assistant"}))
      << loaded.dump();
  EXPECT_EQ(loaded, live);
}

// A turn whose Claude Code dies: its transcript holds no end of the turn, and the note the
// chat ended it with reads back there, once, after a reload and after a restart, before the
// next turn the resumed session goes on with.
TEST_F(LifecycleTest, ACrashNoteReadsBackAtTheEndOfItsTurn) {
  const fs::path transcript = project_dir() / (std::string(kSession) + ".jsonl");
  auto append = [&](const std::string& record) {
    return Json{{"append", {{"file", transcript.string()}, {"text", record}}}};
  };
  start(Json::array(
      {Json::array({read_user(), init_line(), append(user_record("first", "p1")),
                    assistant("partial"), append(assistant_record("partial", "p1")),
                    Json{{"exit", 3}}}),
       Json::array({read_user(), init_line(), append(user_record("second", "p2")),
                    assistant("fine"), append(assistant_record("fine", "p2")), result_line()})}));
  std::vector<std::string> live;
  auto turn = [&](const char* text, uint32_t ordinal, const std::string& status) {
    EXPECT_TRUE(send(text, ordinal).is_null());
    live.push_back(std::string("user ") + text);
    wait_event(
        [&](const Json& e) {
          if (e["event"] == "event/" + std::to_string(task_) &&
              e["payload"].value("kind", "") == "system_note")
            live.push_back("note " + e["payload"].value("text", ""));
          return e["event"] == "task/status" && e["payload"]["taskId"] == task_ &&
                 e["payload"]["status"] == status;
        },
        "task/status " + status);
  };
  turn("first", 0, "error");
  turn("second", 1, "success");
  ASSERT_EQ(live.size(), 3u) << ::testing::PrintToString(live);
  EXPECT_TRUE(live[1].starts_with("note Claude Code 进程意外退出")) << live[1];
  auto loaded = [&] {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task_}})) {
      if (e["role"] == "user") out.push_back("user " + e.value("text", ""));
      if (e["role"] == "system_note") out.push_back("note " + e.value("text", ""));
    }
    return out;
  };
  EXPECT_EQ(loaded(), live);
  ws_.reset();
  program_.reset();
  launch();
  EXPECT_EQ(loaded(), live) << "after a restart";
}

}  // namespace
}  // namespace tw::testing
