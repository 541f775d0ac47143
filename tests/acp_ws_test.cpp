// Kimi Code and Hermes tasks through the running program, driven over the WebSocket as
// the window drives them, with the fake ACP agent of tests/fakes/acp on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <optional>
#include <thread>

#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class AcpWsTest : public ::testing::Test {
 protected:
  void start(bool logged_in = true) {
    root_ = tmp_.path();
    work_ = root_ / "work";
    fs::create_directories(work_);
    env_ = isolated_env(root_);
    kimi_home_ = root_ / "kimi-home";
    fs::create_directories(kimi_home_ / "credentials");
    if (logged_in)
      testkit::write_file(kimi_home_ / "credentials" / "kimi-code.json", R"({"refresh_token":"r","access_token":"a"})");
    // A Hermes home with a model provider, so Hermes tasks may start.
    testkit::write_file(fs::path(env_["HOME"]) / ".hermes" / "config.yaml", "model:\n  default: fake-model\n  api_key: sk-test\n");
    std::map<std::string, std::string> extra;
    extra["PATH"] = std::string(TW_SOURCE_DIR) + "/tests/fakes/acp:" + env_["PATH"];
    extra["FAKE_ACP_LOG"] = (root_ / "acp.log").string();
    extra["FAKE_ACP_MODE_FILE"] = (root_ / "mode").string();
    extra["KIMI_CODE_HOME"] = kimi_home_.string();
    program_.emplace(root_, std::vector<std::string>{}, extra);
    extra_ = extra;
    ws_.emplace(program_->port(), window_options(*program_));
    ws_id_ = ok("open_workspace", {{"path", work_.string()}})["id"];
    task_ = new_task("kimi");
  }
  // The program ends (its agents with it) and starts again on the same data.
  void restart() {
    ws_.reset();
    program_.reset();
    program_.emplace(root_, std::vector<std::string>{}, extra_);
    ws_.emplace(program_->port(), window_options(*program_));
  }
  int64_t new_task(const std::string& kind) {
    return ok("create_task", {{"workspaceId", ws_id_},
                              {"title", kind},
                              {"model", "sonnet"},
                              {"effort", "high"},
                              {"permissionMode", "default"},
                              {"cliKind", kind}})["id"];
  }

  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 30s); }
  // `ordinal`: the user message's number in the chat, as the window sends it.
  Json send_raw(const std::string& text, int64_t task = 0, std::optional<uint32_t> ordinal = {}) {
    Json part = {{"kind", "text"}, {"text", text}};
    Json args = {{"taskId", task ? task : task_}, {"parts", {part}}, {"displaySegments", {part}}};
    if (ordinal) args["userOrdinal"] = *ordinal;
    return ws_->call("send_message", args, 30s);
  }
  void send(const std::string& text, int64_t task = 0, std::optional<uint32_t> ordinal = {}) {
    Json r = send_raw(text, task, ordinal);
    EXPECT_TRUE(r.contains("ok")) << r.dump() << "\n" << program_->stderr_text();
  }
  Json wait_event(const std::function<bool(const Json&)>& pred, const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (!e) continue;
      seen_.push_back(*e);
      if (pred(*e)) return *e;
    }
    ADD_FAILURE() << "event not seen: " << what << "\n" << program_->stderr_text();
    return nullptr;
  }
  Json wait_kind(const std::string& kind, int64_t task = 0) {
    return wait_event(
        [&](const Json& e) {
          return e.value("event", "") == "event/" + std::to_string(task ? task : task_) &&
                 e["payload"].value("kind", "") == kind;
        },
        kind)["payload"];
  }
  // The first event of that kind since the mark, whether it came already or comes later.
  Json kind_since(const std::string& kind, size_t mark) {
    for (size_t i = mark; i < seen_.size(); ++i)
      if (seen_[i].value("event", "") == "event/" + std::to_string(task_) && seen_[i]["payload"].value("kind", "") == kind)
        return seen_[i]["payload"];
    return wait_kind(kind);
  }
  void status_since(const std::string& status, size_t mark) {
    for (size_t i = mark; i < seen_.size(); ++i)
      if (seen_[i].value("event", "") == "task/status" && seen_[i]["payload"].value("taskId", int64_t{0}) == task_ &&
          seen_[i]["payload"].value("status", "") == status)
        return;
    wait_status(status);
  }
  // The fake logs what it read; it reads at its own pace.
  bool logged_within(const std::function<bool(const Json&)>& pred) {
    for (int i = 0; i < 100; ++i) {
      for (auto& l : log_lines())
        if (l.contains("read") && pred(l["read"])) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void wait_status(const std::string& status, int64_t task = 0) {
    wait_event(
        [&](const Json& e) {
          return e.value("event", "") == "task/status" && e["payload"].value("taskId", int64_t{0}) == (task ? task : task_) &&
                 e["payload"].value("status", "") == status;
        },
        "status " + status);
  }
  std::vector<Json> log_lines() { return testkit::read_jsonl(root_ / "acp.log"); }
  std::vector<pid_t> fake_pids() {
    std::vector<pid_t> out;
    for (auto& l : log_lines())
      if (l.contains("start")) out.push_back(l["pid"].get<pid_t>());
    return out;
  }
  std::vector<Json> reads(const std::string& method) {
    std::vector<Json> out;
    for (auto& l : log_lines())
      if (l.contains("read") && l["read"].value("method", "") == method) out.push_back(l["read"]);
    return out;
  }
  // Every event of the task seen since the mark, as "kind" or "kind:text".
  std::vector<std::string> kinds_since(size_t mark) {
    std::vector<std::string> out;
    for (size_t i = mark; i < seen_.size(); ++i)
      if (seen_[i].value("event", "") == "event/" + std::to_string(task_)) out.push_back(seen_[i]["payload"]["kind"]);
    return out;
  }

  testkit::TempDir tmp_;
  fs::path root_, work_, kimi_home_;
  std::map<std::string, std::string> env_, extra_;
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  std::vector<Json> seen_;
  int64_t ws_id_ = 0, task_ = 0;
};

TEST_F(AcpWsTest, TurnsPermissionsReuseCancelCrashAndReload) {
  start();
  // A built-in model stored before the first send: the session already runs it, so the
  // start aligns nothing.
  ok("update_task_kimi_model", {{"taskId", task_}, {"model", "k2"}});
  // A plain turn: thinking, a Read call (its card at the announcement, then updated in
  // place with Kimi's "path" shown as file_path), text, idle.
  size_t mark = seen_.size();
  send("hello");
  auto use = wait_kind("tool_use");
  EXPECT_EQ(use["name"], "Read");
  EXPECT_EQ(use["input"], Json::object());
  auto updated = wait_kind("tool_use");
  EXPECT_EQ(updated["tool_use_id"], use["tool_use_id"]);
  EXPECT_EQ(updated["input"], (Json{{"file_path", "/tmp/a.txt"}}));
  EXPECT_EQ(wait_kind("assistant_text")["text"], "Hello");
  wait_status("idle");
  EXPECT_EQ(kinds_since(mark), (std::vector<std::string>{"thinking", "tool_use", "tool_use", "tool_result",
                                                          "assistant_text", "assistant_text", "result"}));
  // Settings the live session offers are applied to it, without a new process.
  ok("update_task_kimi_mode", {{"taskId", task_}, {"mode", "plan"}});
  ok("update_task_kimi_model", {{"taskId", task_}, {"model", "k3"}});
  auto options = reads("session/set_config_option");
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0]["params"]["configId"], "mode");
  EXPECT_EQ(options[0]["params"]["value"], "plan");
  EXPECT_EQ(options[1]["params"]["configId"], "model");
  EXPECT_EQ(options[1]["params"]["value"], "kimi-code/k3");
  EXPECT_EQ(fake_pids().size(), 1u);
  auto init = reads("initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["id"], 1);
  EXPECT_EQ(init[0]["params"]["clientCapabilities"]["terminal"], false);

  // Permission both ways, and an option id the agent offered, on the same process.
  struct Case {
    const char* behavior;
    std::optional<std::string> option;
    const char* chosen;
    bool error;
  };
  const Case cases[] = {{"allow", std::nullopt, "approve", false},
                        {"deny", std::nullopt, "reject", true},
                        {"allow", std::string("approve_always"), "approve_always", false},
                        {"allow", std::string("not-offered"), "approve", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.behavior) + " " + c.option.value_or("-"));
    send("perm");
    auto req = wait_kind("permission_request");
    EXPECT_EQ(req["tool_name"], "Bash");
    EXPECT_EQ(req["input"]["command"], "ls");
    Json args = {{"taskId", task_}, {"requestId", req["request_id"]}, {"behavior", c.behavior}};
    if (c.option) args["optionId"] = *c.option;
    size_t answered_at = seen_.size();
    ok("respond_permission", args);
    auto resolved = kind_since("interaction_resolved", answered_at);
    EXPECT_EQ(resolved["request_id"], req["request_id"]);
    auto result = kind_since("tool_result", answered_at);
    EXPECT_EQ(result["content"], std::string("chose ") + c.chosen);
    EXPECT_EQ(result["is_error"], c.error);
    status_since("idle", answered_at);
    // A second answer to the same prompt is refused and writes nothing more.
    size_t again_at = seen_.size();
    EXPECT_EQ(ws_->call("respond_permission", args, 30s).value("err", ""),
              "invalid input: 权限请求已失效或已应答: " + req["request_id"].get<std::string>());
    while (auto e = ws_->next_event(200ms)) seen_.push_back(*e);
    for (auto& k : kinds_since(again_at)) EXPECT_NE(k, "interaction_resolved") << "no second resolution";
  }
  EXPECT_EQ(fake_pids().size(), 1u) << "one process serves every turn\n" << program_->stderr_text();
  size_t answers = 0;
  for (auto& l : log_lines())
    if (l.contains("read") && l["read"].contains("result")) ++answers;
  EXPECT_EQ(answers, 4u);

  // A second send while a turn runs is refused; an interrupt ends the turn without a kill.
  send("long");
  wait_kind("assistant_text");
  Json refused = send_raw("hello");
  EXPECT_EQ(refused.value("err", ""), "invalid input: Kimi Code 当前仍有一轮在运行") << refused.dump();
  ok("interrupt_task", {{"taskId", task_}});
  wait_status("idle");
  EXPECT_EQ(reads("session/cancel").size(), 1u);
  ASSERT_EQ(fake_pids().size(), 1u);
  EXPECT_TRUE(testkit::process_alive(fake_pids()[0]));

  // A crash mid-turn ends the task in error with the family's note.
  send("crash");
  auto note = wait_kind("system_note");
  EXPECT_EQ(note["text"], "Kimi Code 进程意外退出,本轮中断;下次发送将自动恢复会话");
  wait_status("error");

  // The next send starts a new process that loads the session; its replay is not shown.
  mark = seen_.size();
  send("hello");
  wait_status("idle");
  for (auto& k : kinds_since(mark)) EXPECT_NE(k, "system_note");
  for (size_t i = mark; i < seen_.size(); ++i) EXPECT_EQ(seen_[i].dump().find("replayed"), std::string::npos);
  auto pids = fake_pids();
  ASSERT_EQ(pids.size(), 2u);
  auto loads = reads("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["params"]["sessionId"], "sess-" + std::to_string(pids[0]));

  // Bad lines: not JSON, invalid UTF-8, a 17 MiB line, a reply nobody waits for, an
  // unknown update kind, a file request (answered -32601) and options that are no array.
  send("noise");
  auto odd = wait_kind("permission_request");
  EXPECT_EQ(odd["input"]["options"], (Json{{"not", "an array"}}));
  wait_status("idle");
  EXPECT_TRUE(logged_within([](const Json& r) {
    return r.value("id", 0) == 555 && r.contains("error") &&
           r["error"] == Json{{"code", -32601}, {"message", "not implemented"}};
  }));
  // The turn ended before the answer (its end closed the card): the late answer is
  // refused, no resolution is told, and the agent is not answered.
  size_t late = seen_.size();
  EXPECT_EQ(ws_->call("respond_permission", {{"taskId", task_}, {"requestId", odd["request_id"]}, {"behavior", "allow"}},
                      30s)
                .value("err", ""),
            "invalid input: 权限请求已失效或已应答: 556");
  while (auto e = ws_->next_event(300ms)) seen_.push_back(*e);
  for (auto& k : kinds_since(late)) EXPECT_NE(k, "interaction_resolved");
  for (auto& l : log_lines()) EXPECT_FALSE(l.contains("read") && l["read"].value("id", 0) == 556) << l.dump();

  // A turn that says nothing ends in error with the Kimi note.
  send("silent");
  EXPECT_EQ(wait_kind("system_note")["text"],
            "Kimi 本轮未产生任何输出(LLM 请求可能失败:供应商配置/网络/配额,详见 ~/.kimi-code/logs/kimi-code.log)");
  wait_status("error");

  // A prompt the agent refuses ends the turn in error with the agent's reason.
  mark = seen_.size();
  send("refuse");
  auto reason = kind_since("system_note", mark);
  EXPECT_EQ(reason["text"], "Prompt is too long: 212000 tokens");
  EXPECT_EQ(reason["level"], "error");
  status_since("error", mark);

  // An interrupt the agent does not answer in time stops it; so does one it cannot read.
  for (const char* word : {"stall", "closein"}) {
    SCOPED_TRACE(word);
    send(word);
    wait_kind("assistant_text");
    auto pid = fake_pids().back();
    mark = seen_.size();
    auto t0 = std::chrono::steady_clock::now();
    ok("interrupt_task", {{"taskId", task_}});
    auto took = std::chrono::steady_clock::now() - t0;
    if (std::string(word) == "stall") { EXPECT_GE(took, 3s); }
    EXPECT_LT(took, 6s);
    status_since("idle", mark);
    EXPECT_TRUE(testkit::gone_within(pid));
    EXPECT_NE(program_->stderr_text().find(std::string(word) == "stall" ? "session/cancel 3s 未收尾,降级强杀"
                                                                         : "session/cancel 写帧失败("),
              std::string::npos);
  }

  // Stop ends the process; the task is idle.
  send("stall");
  wait_kind("assistant_text");
  ok("stop_task", {{"taskId", task_}});
  wait_status("idle");
  EXPECT_TRUE(testkit::gone_within(fake_pids().back()));
}

// An Edit call allowed once, allowed always and denied, and a question the agent put as its
// own options answered and skipped, in a Kimi Code task and a Hermes task: the history each
// agent keeps, read back while the agent runs and after a restart, holds each answer's note
// right after the call it answered, in the words the chat wrote live, and each call's outcome
// as its card ended.
TEST_F(AcpWsTest, PermissionNotesReadBackAfterTheCallsTheyAnswered) {
  start();
  struct Answer {
    const char* word;
    const char* behavior;
    std::optional<std::string> option;  // chosen on the card of choices
    const char* note;                   // the chat's note, as the Chinese window wrote it
  };
  const Answer answers[] = {
      {"edit", "allow", std::nullopt, "已允许 Edit"},
      {"edit", "allow_always", std::nullopt, "已允许 Edit"},
      {"edit", "deny", std::nullopt, "已拒绝 Edit"},
      {"ask", "allow", std::string("blue"), "已选择:Blue"},
      {"ask", "deny", std::string("skip"), "已跳过提问"},
  };
  // The agent's own record of each call: what it chose, or that it ran no edit.
  const std::vector<std::string> outcomes = {
      "done edited with allow-once", "done edited with allow-always", "failed rejected by the user",
      "done chose blue", "failed rejected by the user"};
  std::map<int64_t, std::vector<std::string>> live;
  const int64_t hermes = new_task("hermes");
  for (int64_t task : {task_, hermes}) {
    SCOPED_TRACE(task == hermes ? "hermes" : "kimi");
    for (size_t i = 0; i < std::size(answers); ++i) {
      const Answer& a = answers[i];
      SCOPED_TRACE(std::string(a.behavior) + " " + a.option.value_or("-"));
      send(a.word, task);
      auto req = wait_kind("permission_request", task);
      ASSERT_TRUE(req["tool_use_id"].is_string()) << req.dump();
      Json args = {{"taskId", task}, {"requestId", req["request_id"]}, {"behavior", a.behavior}};
      if (a.option) args["optionId"] = *a.option;
      ok("respond_permission", args);
      auto result = wait_kind("tool_result", task);
      EXPECT_EQ(result["tool_use_id"], req["tool_use_id"]);
      const std::string outcome =
          std::string(result.value("is_error", false) ? "failed " : "done ") +
          result.value("content", "");
      EXPECT_EQ(outcome, outcomes[i]);
      live[task].push_back("tool " + req["tool_use_id"].get<std::string>() + " " + outcome);
      live[task].push_back(std::string("note ") + a.note + " " + a.behavior);
      wait_status("idle", task);
    }
  }
  auto loaded = [&](int64_t task) {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task}})) {
      if (e.value("role", "") == "tool_call")
        out.push_back("tool " + e.value("tool_use_id", "") +
                      (e.value("is_error", false) ? " failed " : " done ") +
                      (e["result"].is_string() ? e["result"].get<std::string>() : "(running)"));
      if (e.contains("behavior"))
        out.push_back("note " + e.value("text", "") + " " + e.value("behavior", ""));
    }
    return out;
  };
  for (int64_t task : {task_, hermes}) EXPECT_EQ(loaded(task), live[task]) << task;
  restart();
  for (int64_t task : {task_, hermes})
    EXPECT_EQ(loaded(task), live[task]) << task << " after a restart";
}

// Turns the user interrupted, in a Kimi Code task and a Hermes task: one while the agent asks
// leave for an Edit (the prompt ends denied), one while a Bash call runs. The agent ends each
// turn cancelled and leaves the call's card open: the card ends interrupted, the turn with
// the window's interruption note, and the history the agent keeps, read back while it runs
// and after a restart, reads as the chat did.
TEST_F(AcpWsTest, InterruptedTurnsReadBackAsTheyEndedLive) {
  start();
  const int64_t hermes = new_task("hermes");
  std::map<int64_t, std::vector<std::string>> live;
  for (int64_t task : {task_, hermes}) {
    SCOPED_TRACE(task == hermes ? "hermes" : "kimi");
    for (const char* word : {"edit", "slow"}) {
      SCOPED_TRACE(word);
      send(word, task);
      auto use = wait_kind("tool_use", task);
      const bool asks = std::string(word) == "edit";
      if (asks) wait_kind("permission_request", task);
      ok("interrupt_task", {{"taskId", task}});
      auto result = wait_kind("tool_result", task);
      EXPECT_EQ(result["tool_use_id"], use["tool_use_id"]);
      live[task].push_back("tool " + use["tool_use_id"].get<std::string>() +
                           (result.value("is_error", false) ? " failed " : " done ") +
                           result.value("content", ""));
      if (asks) live[task].push_back("note 已拒绝 Edit deny");
      wait_status("idle", task);
      // The window's own note on the end of the turn it interrupted.
      live[task].push_back("note 已被你中断");
    }
    EXPECT_EQ(live[task].size(), 5u);
    for (const auto& row : live[task]) {
      if (row.starts_with("tool ")) {
        EXPECT_TRUE(row.ends_with(" failed 已被你中断")) << row;
      }
    }
  }
  auto loaded = [&](int64_t task) {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task}})) {
      if (e.value("role", "") == "tool_call")
        out.push_back("tool " + e.value("tool_use_id", "") +
                      (e.value("is_error", false) ? " failed " : " done ") +
                      (e["result"].is_string() ? e["result"].get<std::string>() : "(running)"));
      if (e.value("role", "") == "system_note")
        out.push_back("note " + e.value("text", "") +
                      (e.contains("behavior") ? " " + e.value("behavior", "") : ""));
    }
    return out;
  };
  for (int64_t task : {task_, hermes}) EXPECT_EQ(loaded(task), live[task]) << task;
  restart();
  for (int64_t task : {task_, hermes})
    EXPECT_EQ(loaded(task), live[task]) << task << " after a restart";
}

// An agent killed while its Bash call runs, in a Kimi Code task and a Hermes task: the card
// ends live as failed with the agent, never as the user's interrupt, the turn with the
// crash's note, and the record the agent keeps, where the call has no result and the turn no
// end, reads back so after a reload and after a restart, with no interrupt note of its own.
TEST_F(AcpWsTest, ACallCutByACrashReadsBackFailedWithTheAgent) {
  start();
  const int64_t hermes = new_task("hermes");
  std::map<int64_t, std::vector<std::string>> live;
  for (int64_t task : {task_, hermes}) {
    SCOPED_TRACE(task == hermes ? "hermes" : "kimi");
    const size_t mark = seen_.size();
    send("slow", task, 0);
    live[task].push_back("user slow");
    const std::string call = wait_kind("tool_use", task).value("tool_use_id", "");
    // The agent records the call just after it tells of it: killed only once it has.
    ASSERT_TRUE(testkit::eventually([&] {
      for (const auto& e : ok("load_history", {{"taskId", task}}))
        if (e.value("tool_use_id", "") == call) return true;
      return false;
    }));
    const pid_t agent = fake_pids().back();
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    wait_status("error", task);
    for (size_t i = mark; i < seen_.size(); ++i) {
      if (seen_[i].value("event", "") != "event/" + std::to_string(task)) continue;
      const Json& p = seen_[i]["payload"];
      if (p.value("kind", "") == "tool_result")
        live[task].push_back("tool " + p.value("tool_use_id", "") +
                             (p.value("is_error", false) ? " failed " : " done ") +
                             p.value("content", ""));
      if (p.value("kind", "") == "system_note") live[task].push_back("note " + p.value("text", ""));
    }
    const std::string label = task == hermes ? "Hermes" : "Kimi Code";
    EXPECT_EQ(live[task], (std::vector<std::string>{
                              "user slow", "tool " + call + " failed 智能体已退出，调用中断",
                              "note " + label + " 进程意外退出,本轮中断;下次发送将自动恢复会话"}));
  }
  auto loaded = [&](int64_t task) {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task}})) {
      if (e.value("role", "") == "user") out.push_back("user " + e.value("text", ""));
      if (e.value("role", "") == "tool_call")
        out.push_back("tool " + e.value("tool_use_id", "") +
                      (e.value("is_error", false) ? " failed " : " done ") +
                      (e["result"].is_string() ? e["result"].get<std::string>() : "(running)"));
      if (e.value("role", "") == "system_note") out.push_back("note " + e.value("text", ""));
    }
    return out;
  };
  for (int64_t task : {task_, hermes}) EXPECT_EQ(loaded(task), live[task]) << task;
  restart();
  for (int64_t task : {task_, hermes})
    EXPECT_EQ(loaded(task), live[task]) << task << " after a restart";
}

// Turns that end with no call open, in a Kimi Code task and a Hermes task: one the user
// interrupts, one whose agent ignores the interrupt and is stopped, one whose agent dies.
// The agents' records hold no end of such a turn; the notes the chat showed at each end
// read back there after a reload and after a restart.
TEST_F(AcpWsTest, TurnEndNotesWithoutACallReadBackAsShownLive) {
  start();
  const int64_t hermes = new_task("hermes");
  struct Case {
    const char* word;
    bool interrupt;
    const char* status;
  };
  const Case cases[] = {{"hang", true, "idle"}, {"wedge", true, "idle"}, {"die", false, "error"}};
  std::map<int64_t, std::vector<std::string>> live;
  for (int64_t task : {task_, hermes}) {
    SCOPED_TRACE(task == hermes ? "hermes" : "kimi");
    uint32_t ordinal = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.word);
      const size_t mark = seen_.size();
      send(c.word, task, ordinal++);
      live[task].push_back("user " + std::string(c.word));
      wait_kind("assistant_text", task);
      if (c.interrupt) ok("interrupt_task", {{"taskId", task}});
      wait_status(c.status, task);
      for (size_t i = mark; i < seen_.size(); ++i)
        if (seen_[i].value("event", "") == "event/" + std::to_string(task) &&
            seen_[i]["payload"].value("kind", "") == "system_note")
          live[task].push_back("note " + seen_[i]["payload"].value("text", ""));
      // The window's own note on the end of the turn it interrupted.
      if (c.interrupt) live[task].push_back("note 已被你中断");
    }
    // A stop's warning and the crash's error are the program's own notes.
    EXPECT_EQ(live[task].size(), 7u) << ::testing::PrintToString(live[task]);
  }
  auto loaded = [&](int64_t task) {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task}})) {
      if (e.value("role", "") == "user") out.push_back("user " + e.value("text", ""));
      if (e.value("role", "") == "system_note") out.push_back("note " + e.value("text", ""));
    }
    return out;
  };
  for (int64_t task : {task_, hermes}) EXPECT_EQ(loaded(task), live[task]) << task;
  restart();
  for (int64_t task : {task_, hermes})
    EXPECT_EQ(loaded(task), live[task]) << task << " after a restart";
}

TEST_F(AcpWsTest, HandshakeFailuresAndLogin) {
  start();
  struct Case {
    const char* mode;
    std::string error;
  };
  const Case cases[] = {
      {"init_error",
       "internal: Kimi Code 握手失败: internal: Kimi Code initialize 错误: no auth | stderr: boot line 2 | boot line 3 | "
       "boot line 4 | boot line 5 | boot line 6"},
      {"no_session", "internal: Kimi Code 握手失败: internal: kimi session/new 返回消息: try later"},
      {"exit", "internal: Kimi Code 握手失败: internal: Kimi Code initialize "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testkit::write_file(root_ / "mode", c.mode);
    Json r = send_raw("hello");
    EXPECT_EQ(r.value("err", "").substr(0, c.error.size()), c.error) << r.dump();
    wait_status("error");
    EXPECT_TRUE(testkit::gone_within(fake_pids().back()));
  }

  // A stored session the agent no longer knows: session/new, and the new id is stored.
  testkit::write_file(root_ / "mode", "");
  send("hello");
  wait_status("idle");
  ok("stop_task", {{"taskId", task_}});
  testkit::write_file(root_ / "mode", "load_null");
  send("hello");
  wait_status("idle");
  auto pids = fake_pids();
  EXPECT_EQ(reads("session/load").size(), 1u);
  Json stored;
  for (auto& t : ok("list_tasks", {{"workspaceId", ws_id_}}))
    if (t["id"] == task_) stored = t;
  EXPECT_EQ(stored.value("kimi_session_id", ""), "sess-" + std::to_string(pids.back())) << stored.dump();

  // Logged out: refused before anything starts.
  fs::remove(kimi_home_ / "credentials" / "kimi-code.json");
  ok("stop_task", {{"taskId", task_}});
  size_t starts = fake_pids().size();
  Json r = send_raw("hello");
  EXPECT_EQ(r.value("err", "").rfind("invalid input: Kimi Code 未登录", 0), 0u) << r.dump();
  EXPECT_EQ(fake_pids().size(), starts);
}

TEST_F(AcpWsTest, BackgroundTaskFinishedByStatusFileAndBackgroundTurn) {
  start();
  auto bg = [&](const std::string& status) {
    return wait_event(
        [&](const Json& e) {
          return e.value("event", "") == "bgtask/changed" && e["payload"].value("status", "") == status;
        },
        "bgtask " + status)["payload"];
  };
  send("bg");
  auto running = bg("running");
  EXPECT_EQ(running["bgTaskId"], "bg1");
  EXPECT_EQ(running["toolUseId"], "k1");
  EXPECT_EQ(running["kind"], "local_bash");
  EXPECT_EQ(running["class"], "service");
  EXPECT_EQ(running["description"], "dev server");
  EXPECT_NE(running["outputFile"].get<std::string>().find("/agents/main/tasks/bg1/output.log"), std::string::npos);
  size_t mark = seen_.size();
  auto done = bg("completed");
  EXPECT_EQ(done["bgTaskId"], "bg1");
  // The background turn Kimi Code ran by itself shows, with the task running around it.
  EXPECT_EQ(kind_since("assistant_text", mark)["text"], "bg says hi");
  EXPECT_EQ(kind_since("usage", mark)["usage"]["output_tokens"], 2);
  status_since("idle", mark);

  // A task id that is no plain file name is not followed.
  mark = seen_.size();
  send("bgbad");
  wait_status("idle");
  for (size_t i = mark; i < seen_.size(); ++i) EXPECT_NE(seen_[i].value("event", ""), "bgtask/changed");

  // Stopping the process reports every recorded task failed, the finished one included.
  ok("stop_task", {{"taskId", task_}});
  EXPECT_EQ(bg("failed")["bgTaskId"], "bg1");
}

TEST_F(AcpWsTest, HermesTaskAndSubAgent) {
  start(/*logged_in=*/false);  // Hermes does not need the Kimi login
  int64_t hermes = new_task("hermes");
  send("sub", hermes);
  auto text = wait_kind("assistant_text", hermes);
  EXPECT_EQ(text["text"], "from the sub-agent");
  EXPECT_EQ(text["parentToolUseId"], "a1");
  wait_status("idle", hermes);
  auto logs = log_lines();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0]["start"], (Json{std::string(TW_SOURCE_DIR) + "/tests/fakes/acp/hermes", "acp", "--accept-hooks"}))
      << logs[0].dump();
  // The same crash reads with Hermes' own name.
  send("crash", hermes);
  EXPECT_EQ(wait_kind("system_note", hermes)["text"], "Hermes 进程意外退出,本轮中断;下次发送将自动恢复会话");
  wait_status("error", hermes);
}

}  // namespace
}  // namespace tw::testing
