// Pi tasks through the running program, driven over the WebSocket as the window drives
// them, with the fake `pi` of tests/fakes on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <thread>

#include "platform/folders.h"
#include "platform/secrets.h"
#include "store/connection.h"
#include "store/providers.h"
#include "support/agent_task.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class PiWsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    work_ = root_ / "work";
    fs::create_directories(work_);
    env_ = isolated_env(root_);
    // The provider row (with its sealed key) goes in before the program starts, with the
    // same installation key the program will use: nothing else can create one yet.
    {
      std::vector<std::unique_ptr<testkit::ScopedEnv>> scoped;
      for (const char* k : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        scoped.push_back(std::make_unique<testkit::ScopedEnv>(k, env_[k]));
      auto config = *platform::app_config_dir();
      fs::create_directories(config);
      platform::SecretServiceClient service;
      auto box = std::make_shared<platform::SecretBox>(platform::load_or_create_installation_key(config, &service).key);
      store::Sealer sealer;
      sealer.seal = [box](std::string_view clear) { return box->seal(clear); };
      sealer.open = [box](std::string_view stored) -> std::optional<std::string> {
        if (!platform::SecretBox::is_sealed(stored)) return std::nullopt;
        return box->open(stored);
      };
      auto data = *platform::app_data_dir();
      fs::create_directories(data);
      auto db = store::StoreHandle::open(data / "tarnwheel.db", {sealer, {}});
      auto c = db.lock();
      auto row = store::create_model_provider(*c, "Fake");
      provider_ = row.id;
      store::ModelProviderEdit edit;
      edit.id = row.id;
      edit.name = "Fake";
      edit.api_key = "sk-test";
      edit.models = {"m1"};
      edit.openai_base_url = "http://127.0.0.1:9/v1";
      store::update_model_provider(*c, edit);
      store::set_model_provider_enabled(*c, row.id, true);
    }
    auto& extra = extra_;
    extra["PATH"] = std::string(TW_SOURCE_DIR) + "/tests/fakes/pi:" + env_["PATH"];
    extra["FAKE_PI_LOG"] = (root_ / "pi.log").string();
    // The session file the fake reports; a new process of the task resumes it.
    extra["FAKE_PI_SESSION"] = (root_ / "session.jsonl").string();
    testkit::write_file(root_ / "session.jsonl", "{}\n");
    program_.emplace(root_, std::vector<std::string>{}, extra);
    ws_.emplace(program_->port(), window_options(*program_));
    ws_id_ = ok("open_workspace", {{"path", work_.string()}})["id"];
    task_ = ok("create_task", {{"workspaceId", ws_id_},
                               {"title", "pi"},
                               {"model", "sonnet"},
                               {"effort", "high"},
                               {"permissionMode", "default"},
                               {"cliKind", "pi"}})["id"];
    ok("set_task_pi_config", {{"taskId", task_}, {"provider", provider_}, {"model", "m1"}, {"thinking", "low"}});
  }

  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 30s); }
  // `ordinal`: the user message's number in the chat, as the window sends it.
  Json send(const std::string& text, std::optional<uint32_t> ordinal = {}) {
    Json part = {{"kind", "text"}, {"text", text}};
    Json args = {{"taskId", task_}, {"parts", {part}}, {"displaySegments", {part}}};
    if (ordinal) args["userOrdinal"] = *ordinal;
    return ok("send_message", args);
  }
  Json wait_event(const std::function<bool(const Json&)>& pred, const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (!e) continue;
      if (pred(*e)) return *e;
    }
    ADD_FAILURE() << "event not seen: " << what << "\n" << program_->stderr_text();
    return nullptr;
  }
  Json wait_kind(const std::string& kind) {
    return wait_event(
        [&](const Json& e) {
          return e.value("event", "") == "event/" + std::to_string(task_) && e["payload"].value("kind", "") == kind;
        },
        kind);
  }
  void wait_status(const std::string& status) {
    wait_event(
        [&](const Json& e) {
          return e.value("event", "") == "task/status" && e["payload"].value("taskId", int64_t{0}) == task_ &&
                 e["payload"].value("status", "") == status;
        },
        "status " + status);
  }
  std::vector<pid_t> fake_pids() {
    std::vector<pid_t> out;
    for (auto& l : testkit::read_jsonl(root_ / "pi.log"))
      if (l.contains("start")) out.push_back(l["pid"].get<pid_t>());
    return out;
  }

  testkit::TempDir tmp_;
  fs::path root_, work_;
  std::map<std::string, std::string> env_, extra_;
  std::string provider_;
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  int64_t ws_id_ = 0, task_ = 0;
};

TEST_F(PiWsTest, TurnConfirmBothWaysQuestionAbortCrashStopDelete) {
  send("hello");
  EXPECT_EQ(wait_kind("assistant_text")["payload"]["text"], "Hi");
  wait_status("success");

  for (const char* behavior : {"allow", "deny"}) {
    SCOPED_TRACE(behavior);
    send("shell");
    auto req = wait_kind("permission_request")["payload"];
    ok("respond_permission", {{"taskId", task_}, {"requestId", req["request_id"]}, {"behavior", behavior}});
    auto result = wait_kind("tool_result")["payload"];
    EXPECT_EQ(result["is_error"], std::string(behavior) == "deny");
    wait_status("success");
  }

  send("ask");
  auto q = wait_kind("ask_user_question")["payload"];
  ok("answer_question", {{"taskId", task_}, {"requestId", q["request_id"]}, {"questions", q["questions"]},
                         {"answers", {{"Which color?", "red"}}}});
  wait_status("success");

  send("long");
  wait_kind("assistant_text");
  ok("interrupt_task", {{"taskId", task_}});
  wait_status("error");  // the fake reports the abort as an assistant error

  // A crash mid-turn ends the task in error with a note.
  send("crash");
  auto note = wait_kind("system_note")["payload"];
  EXPECT_EQ(note["text"], "Pi RPC 进程意外退出");
  wait_status("error");

  // Stop during a turn: the process goes, the task is idle.
  send("long");
  wait_kind("assistant_text");
  auto pids = fake_pids();
  ok("stop_task", {{"taskId", task_}});
  wait_status("idle");
  EXPECT_TRUE(testkit::gone_within(pids.back()));

  // Deleting the task ends its process.
  send("hello");
  wait_status("success");
  pids = fake_pids();
  ASSERT_TRUE(testkit::process_alive(pids.back()));
  // One process for the first turns, a new one after the crash and one after the stop;
  // the first starts a new session, the later ones resume the file Pi named.
  EXPECT_EQ(pids.size(), 3u);
  std::vector<Json> argvs;
  for (auto& l : testkit::read_jsonl(root_ / "pi.log"))
    if (l.contains("start")) argvs.push_back(l["start"]);
  ASSERT_EQ(argvs.size(), 3u);
  // "--mode rpc -e BRIDGE" and the task's provider, model and level.
  ASSERT_EQ(argvs[0].size(), 10u) << argvs[0].dump();
  EXPECT_EQ(Json(std::vector<Json>(argvs[0].begin() + 4, argvs[0].end())),
            Json({"--provider", provider_, "--model", "m1", "--thinking", "low"}));
  EXPECT_EQ(argvs[1].back(), (root_ / "session.jsonl").string()) << argvs[1].dump();
  EXPECT_EQ(argvs[1][argvs[1].size() - 2], "--session");
  ok("delete_task", {{"taskId", task_}});
  EXPECT_TRUE(testkit::gone_within(pids.back()));
}

// A bash call allowed and one denied: the history read back from the live Pi, and from its
// session file once the process is gone, holds each answer's note right after the call it
// answered, and each call ends as its card did live.
TEST_F(PiWsTest, PermissionNotesReadBackAfterTheCallsTheyAnswered) {
  std::vector<std::string> live;
  for (const char* behavior : {"allow", "deny"}) {
    send("shell");
    live.push_back("tool " + wait_kind("tool_use")["payload"].value("tool_use_id", ""));
    auto req = wait_kind("permission_request")["payload"];
    ok("respond_permission",
       {{"taskId", task_}, {"requestId", req["request_id"]}, {"behavior", behavior}});
    live.push_back(std::string("note ") + behavior + " " + req.value("tool_name", ""));
    live[live.size() - 2] +=
        wait_kind("tool_result")["payload"].value("is_error", false) ? " failed" : " done";
    wait_status("success");
  }
  auto loaded = [&] { return history_outline(ok("load_history", {{"taskId", task_}})); };
  EXPECT_EQ(live, (std::vector<std::string>{"tool call-1 done", "note allow bash",
                                            "tool call-2 failed", "note deny bash"}));
  EXPECT_EQ(loaded(), live);
  ok("stop_task", {{"taskId", task_}});
  wait_status("idle");
  EXPECT_EQ(loaded(), live);
}

// A question answered, one sent back to discuss and one left waiting: the history read back
// from the live Pi, from its session file once the process is gone and after a restart holds
// each as the row the window heads with the note the live chat showed (the waiting one as
// the unanswered row the window replaces with its card while it waits, and as expired once
// the stop cut it).
TEST_F(PiWsTest, QuestionsReadBackAsTheLiveChatSettledThem) {
  struct Case {
    const char* name;
    const char* command;  // none: left waiting
    Json args;
    const char* resolved;  // what the live chat's note is read from
    const char* row;
  };
  const std::vector<Case> cases = {
      {"answered",
       "answer_question",
       {{"answers", {{"Which color?", "red"}}}},
       R"({"Which color?":"red"})",
       "AskUserQuestion\nWhich color? → red"},
      {"discuss",
       "discuss_question",
       {{"selected", Json::object()}},
       "discuss",
       "AskUserQuestion\nWhich color? → 讨论"},
      {"waiting", nullptr, nullptr, nullptr, "AskUserQuestion\nWhich color? → (未答)"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send("ask");
    auto q = wait_kind("ask_user_question")["payload"];
    want.push_back(c.row);
    if (!c.command) break;
    Json args = c.args;
    args.update({{"taskId", task_}, {"requestId", q["request_id"]}, {"questions", q["questions"]}});
    ok(c.command, args);
    auto resolved = wait_kind("interaction_resolved")["payload"];
    EXPECT_EQ(resolved["answers"].is_object() ? resolved["answers"].dump()
                                              : resolved.value("behavior", ""),
              c.resolved);
    wait_status("success");
  }
  auto loaded = [&] {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task_}}))
      if (e.value("role", "") == "tool_ask") out.push_back(e.value("text", ""));
    return out;
  };
  EXPECT_EQ(loaded(), want);
  ok("stop_task", {{"taskId", task_}});
  wait_status("idle");
  EXPECT_EQ(loaded(), want);
  ws_.reset();
  program_.reset();
  program_.emplace(root_, std::vector<std::string>{}, extra_);
  ws_.emplace(program_->port(), window_options(*program_));
  EXPECT_EQ(loaded(), want);
}

// A turn the user interrupts, one whose Pi dies and one whose model call fails: Pi's
// session file holds no end of any, and the notes the chat showed at each end read back
// there, each with the level it was shown with, from the live Pi, from the session file
// once the process is gone and after a restart.
TEST_F(PiWsTest, TurnEndNotesReadBackAsShownLive) {
  struct Case {
    const char* word;
    bool interrupt;
  };
  const Case cases[] = {{"long", true}, {"crash", false}, {"fail", false}, {"long", true}};
  auto note = [](const Json& n) {
    return "note " + n.value("text", "") +
           (n.contains("level") ? " (" + n.value("level", "") + ")" : "");
  };
  std::vector<std::string> live;
  std::vector<Json> seen;
  uint32_t ordinal = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(ordinal) + " " + c.word);
    send(c.word, ordinal++);
    live.push_back(std::string("user ") + c.word);
    if (c.interrupt) {
      wait_event(
          [&](const Json& e) {
            seen.push_back(e);
            return e.value("event", "") == "event/" + std::to_string(task_) &&
                   e["payload"].value("kind", "") == "assistant_text";
          },
          "assistant_text");
      ok("interrupt_task", {{"taskId", task_}});
    }
    wait_event(
        [&](const Json& e) {
          seen.push_back(e);
          return e.value("event", "") == "event/" + std::to_string(task_) &&
                 e["payload"].value("kind", "") == "result";
        },
        "result");
    for (const Json& e : seen)
      if (e.value("event", "") == "event/" + std::to_string(task_) &&
          e["payload"].value("kind", "") == "system_note")
        live.push_back(note(e["payload"]));
    seen.clear();
    // The window's own note on the end of the turn it interrupted.
    if (c.interrupt) live.push_back("note 已被你中断");
  }
  EXPECT_EQ(live,
            (std::vector<std::string>{"user long", "note aborted (error)", "note 已被你中断",
                                      "user crash", "note Pi RPC 进程意外退出 (error)", "user fail",
                                      "note 401 Incorrect API key provided (error)", "user long",
                                      "note aborted (error)", "note 已被你中断"}));
  auto loaded = [&] {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task_}})) {
      if (e.value("role", "") == "user") out.push_back("user " + e.value("text", ""));
      if (e.value("role", "") == "system_note") out.push_back(note(e));
    }
    return out;
  };
  EXPECT_EQ(loaded(), live) << "from the live Pi";
  ok("stop_task", {{"taskId", task_}});
  wait_status("idle");
  EXPECT_EQ(loaded(), live) << "from the session file";
  ws_.reset();
  program_.reset();
  program_.emplace(root_, std::vector<std::string>{}, extra_);
  ws_.emplace(program_->port(), window_options(*program_));
  EXPECT_EQ(loaded(), live) << "after a restart";
}

// A turn stopped while its bash call ran: the card ends interrupted live, and reads so from
// the session file, where the call has no result, after a restart too, and from the process
// of the next turn, which resumes that file.
TEST_F(PiWsTest, AToolCutByAStopReadsBackInterrupted) {
  send("slow tool");
  const std::string id = wait_kind("tool_use")["payload"].value("tool_use_id", "");
  ok("stop_task", {{"taskId", task_}});
  auto ended = wait_kind("tool_result")["payload"];
  const std::string live = ended.value("tool_use_id", "") + " " + ended.value("content", "") +
                           (ended.value("is_error", false) ? " failed" : " done");
  EXPECT_EQ(live, id + " 已被你中断 failed");
  auto loaded = [&] {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task_}}))
      if (e.value("role", "") == "tool_call")
        out.push_back(e.value("tool_use_id", "") + " " +
                      (e["result"].is_string() ? e["result"].get<std::string>() : "(running)") +
                      (e.value("is_error", false) ? " failed" : " done"));
    return out;
  };
  EXPECT_EQ(loaded(), std::vector<std::string>{live});
  ws_.reset();
  program_.reset();
  program_.emplace(root_, std::vector<std::string>{}, extra_);
  ws_.emplace(program_->port(), window_options(*program_));
  EXPECT_EQ(loaded(), std::vector<std::string>{live});
  // The next turn's process resumes the session and holds the cut call as the file does.
  send("hello");
  wait_status("success");
  EXPECT_EQ(loaded(), std::vector<std::string>{live});
}

// Pi killed while its bash call runs: the card ends live as failed with Pi, never as the
// user's interrupt, the turn with the crash's note, and it reads back so from the session
// file, where the call has no result, after a restart too, and from the process of the next
// turn, which resumes that file.
TEST_F(PiWsTest, AToolCutByACrashReadsBackFailedWithPi) {
  send("slow tool", 0);
  const std::string id = wait_kind("tool_use")["payload"].value("tool_use_id", "");
  const pid_t pi = fake_pids().back();
  ASSERT_EQ(::kill(pi, SIGKILL), 0);
  auto ended = wait_kind("tool_result")["payload"];
  const std::string live = ended.value("tool_use_id", "") + " " + ended.value("content", "") +
                           (ended.value("is_error", false) ? " failed" : " done");
  EXPECT_EQ(live, id + " 智能体已退出，调用中断 failed");
  EXPECT_EQ(wait_kind("system_note")["payload"].value("text", ""), "Pi RPC 进程意外退出");
  wait_status("error");
  const std::vector<std::string> shown = {live, "note Pi RPC 进程意外退出"};
  auto loaded = [&] {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task_}})) {
      if (e.value("role", "") == "tool_call")
        out.push_back(e.value("tool_use_id", "") + " " +
                      (e["result"].is_string() ? e["result"].get<std::string>() : "(running)") +
                      (e.value("is_error", false) ? " failed" : " done"));
      if (e.value("role", "") == "system_note") out.push_back("note " + e.value("text", ""));
    }
    return out;
  };
  EXPECT_EQ(loaded(), shown) << "from the session file";
  ws_.reset();
  program_.reset();
  program_.emplace(root_, std::vector<std::string>{}, extra_);
  ws_.emplace(program_->port(), window_options(*program_));
  EXPECT_EQ(loaded(), shown) << "after a restart";
  send("hello", 1);
  wait_status("success");
  EXPECT_EQ(loaded(), shown) << "from the next turn's process";
}

TEST_F(PiWsTest, CompactCommandAndMissingModel) {
  send("  /compact ");
  wait_status("success");
  size_t prompts = 0, compacts = 0;
  for (auto& l : testkit::read_jsonl(root_ / "pi.log")) {
    if (!l.contains("read")) continue;
    prompts += l["read"].value("type", "") == "prompt";
    compacts += l["read"].value("type", "") == "compact";
  }
  EXPECT_EQ(prompts, 0u);
  EXPECT_EQ(compacts, 1u);

  // Without a model the send fails before any process is started, and the task ends in error.
  ok("set_task_pi_config", {{"taskId", task_}, {"provider", nullptr}, {"model", nullptr}, {"thinking", "low"}});
  Json part = {{"kind", "text"}, {"text", "hi"}};
  Json r = ws_->call("send_message", {{"taskId", task_}, {"parts", {part}}, {"displaySegments", {part}}}, 30s);
  EXPECT_EQ(r.value("err", ""), "invalid input: 请先为 Pi 选择 TarnWheel「供应商设置」中的供应商和模型") << r.dump();
  wait_status("error");
}

TEST_F(PiWsTest, HistoryForkLevelsAndLiveSettings) {
  const Json all = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
  EXPECT_EQ(ok("pi_thinking_levels", {{"taskId", nullptr}}), all);
  // No process yet: every level, and none is started for the question.
  EXPECT_EQ(ok("pi_thinking_levels", {{"taskId", task_}}), all);
  EXPECT_TRUE(fake_pids().empty());

  send("first");
  wait_status("success");
  send("second");
  wait_status("success");
  EXPECT_EQ(ok("pi_thinking_levels", {{"taskId", task_}}), Json({"off", "low", "high"}));

  auto user = [](const std::string& text) {
    return Json{{"role", "user"}, {"text", text}, {"segments", Json::array()}, {"started_at_ms", nullptr}, {"ended_at_ms", nullptr}};
  };
  const Json hi = {{"role", "assistant"}, {"text", "Hi"}};
  const Json want = {user("first"), hi, user("second"), hi};
  EXPECT_EQ(ok("load_history", {{"taskId", task_}}), want);
  EXPECT_EQ(fake_pids().size(), 1u);

  // Idle process: a new level ends it (Pi would write a live switch into the user's own
  // settings.json); the next send starts one with the level on its command line.
  auto pid = fake_pids().back();
  auto count = [&](const std::string& type) {
    size_t n = 0;
    for (auto& l : testkit::read_jsonl(root_ / "pi.log")) n += l.contains("read") && l["read"].value("type", "") == type;
    return n;
  };
  auto last_level = [&] {
    std::string level;
    for (auto& l : testkit::read_jsonl(root_ / "pi.log")) {
      if (!l.contains("start")) continue;
      auto argv = l["start"].get<std::vector<std::string>>();
      auto it = std::find(argv.begin(), argv.end(), "--thinking");
      level = it == argv.end() || it + 1 == argv.end() ? "" : *(it + 1);
    }
    return level;
  };
  Json task = ok("set_task_pi_config", {{"taskId", task_}, {"provider", provider_}, {"model", "m1"}, {"thinking", "high"}});
  EXPECT_EQ(task["pi_thinking"], "high");
  EXPECT_TRUE(testkit::gone_within(pid));
  send("third");
  wait_status("success");
  EXPECT_EQ(fake_pids().size(), 2u);
  EXPECT_EQ(last_level(), "high");
  EXPECT_EQ(count("set_thinking_level") + count("set_model"), 0u);
  pid = fake_pids().back();

  // After a stop, the same history comes from the session file the process wrote.
  Json live = ok("load_history", {{"taskId", task_}});
  ok("stop_task", {{"taskId", task_}});
  EXPECT_TRUE(testkit::gone_within(pid));
  EXPECT_EQ(ok("load_history", {{"taskId", task_}}), live);
  EXPECT_EQ(live.size(), 6u);

  // A fork at the first message: a new Pi task with the source's settings and a file
  // holding only that message.
  Json forked = ok("fork_task_to_new_session", {{"taskId", task_}, {"throughUserOrdinal", 0}});
  EXPECT_EQ(forked["title"], "pi（分叉）");
  EXPECT_EQ(forked["cli_kind"], "pi");
  EXPECT_EQ(forked["pi_provider"], provider_);
  EXPECT_EQ(forked["pi_model"], "m1");
  EXPECT_EQ(forked["pi_thinking"], "high");
  const int64_t fork_id = forked["id"];
  EXPECT_EQ(ok("load_history", {{"taskId", fork_id}}), Json({user("first")}));
  Json r = ws_->call("fork_task_to_new_session", {{"taskId", task_}, {"throughUserOrdinal", 9}}, 30s);
  EXPECT_EQ(r.value("err", ""), "invalid input: Pi 会话用户消息序号 9 越界（共 3 条）") << r.dump();

  // The new task resumes its own file: its process starts from the first message only.
  Json part = {{"kind", "text"}, {"text", "again"}};
  ok("send_message", {{"taskId", fork_id}, {"parts", {part}}, {"displaySegments", {part}}});
  wait_event(
      [&](const Json& e) {
        return e.value("event", "") == "task/status" && e["payload"].value("taskId", int64_t{0}) == fork_id &&
               e["payload"].value("status", "") == "success";
      },
      "fork success");
  EXPECT_EQ(ok("load_history", {{"taskId", fork_id}}), Json({user("first"), user("again"), hi}));
  EXPECT_EQ(ok("load_history", {{"taskId", task_}}), live);

  // Busy process: nothing is sent to it; it is replaced once the turn is over.
  send("long");
  wait_kind("assistant_text");
  auto busy_pid = fake_pids().back();
  ok("set_task_pi_config", {{"taskId", task_}, {"provider", provider_}, {"model", "m1"}, {"thinking", "off"}});
  ok("interrupt_task", {{"taskId", task_}});
  wait_status("error");
  EXPECT_TRUE(testkit::gone_within(busy_pid));
  send("fourth");
  wait_status("success");
  EXPECT_EQ(last_level(), "off");
  EXPECT_EQ(count("set_thinking_level") + count("set_model"), 0u);
}

TEST_F(PiWsTest, NoPiProcessOutlivesAKilledProgram) {
  send("long");
  wait_kind("assistant_text");
  auto pid = fake_pids().back();
  ASSERT_TRUE(testkit::process_alive(pid));
  ::kill(program_->pid(), SIGKILL);
  EXPECT_TRUE(testkit::gone_within(pid, 10s));
}

}  // namespace
}  // namespace tw::testing
