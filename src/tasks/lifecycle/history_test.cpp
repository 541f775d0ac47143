#include "drivers/claude/claude.h"
#include "session/sidecar.h"
#include "store/permission_answers.h"
#include "store/turn_notes.h"
#include "support/idle_driver.h"
#include "tasks/lifecycle/test_util.h"

namespace tw::task_cmds::testing {
namespace {

using HistoryTest = CommandTest;

TEST_F(HistoryTest, ClaudeAndQoderReadTheirOwnSessionFiles) {
  struct Case {
    std::string name;
    store::CliKind kind;
    bool qoder;
  };
  const Case cases[] = {{"claude", store::CliKind::kClaude, false},
                        {"qoder", store::CliKind::kQoder, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = root_ / ("ws-" + c.name);
    auto task = add_session_task(dir, c.kind, "s-" + c.name);
    fs::path transcript = session::claude_session_transcript_path(c.qoder, dir.string(), "s-" + c.name);
    write_file(transcript, lines({user_line("hi /review", "p1"), assistant_line("hello", "p1")}));
    // The segments the user composed come from the sidecar, keyed by ordinal.
    session::append_sidecar(session::claude_session_sidecar_path(c.qoder, dir.string(), "s-" + c.name),
                            {1, 0, 5, {session::seg::Text{"hi"}, session::seg::Cmd{"review"}}});
    Json h = ok("load_history", {{"taskId", task.id}});
    ASSERT_EQ(h.size(), 2u) << h.dump();
    EXPECT_EQ(h[0]["role"], "user");
    EXPECT_EQ(h[0]["text"], "hi /review");
    EXPECT_EQ(h[0]["segments"].size(), 2u);
    EXPECT_EQ(h[0]["segments"][1]["kind"], "cmd");
    EXPECT_EQ(h[1], (Json{{"role", "assistant"}, {"text", "hello"}}));
  }
}

TEST_F(HistoryTest, PaletteHookDecidesWhichSlashWordsAreCommands) {
  fs::path dir = root_ / "ws";
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  write_file(session::claude_session_transcript_path(false, dir.string(), "s1"),
             lines({user_line("/deploy now", "p1")}));
  std::vector<std::pair<std::string, bool>> asked;
  app_.try_state<claude::ClaudeHooks>()->palette_commands = [&](const std::string& cwd, bool qoder) {
    asked.emplace_back(cwd, qoder);
    return session::CommandNames{"deploy"};
  };
  Json h = ok("load_history", {{"taskId", task.id}});
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["segments"][0], (Json{{"kind", "cmd"}, {"name", "deploy"}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::pair<std::string, bool>{dir.string(), false}));
}

TEST_F(HistoryTest, EmptyAnswersAndErrors) {
  fs::path dir = root_ / "ws";
  auto ws = add_workspace(dir);
  auto no_session = add_task(ws.id, store::CliKind::kClaude);
  // A Claude Code task whose only session id is Qoder's has no session of its own.
  auto qoder_only = add_task(ws.id, store::CliKind::kClaude);
  auto missing_file = add_session_task(dir, store::CliKind::kClaude, "gone");
  {
    auto conn = state_->db->lock();
    store::set_qoder_session_id(*conn, qoder_only.id, "q1");
  }
  for (int64_t id : {no_session.id, qoder_only.id, missing_file.id}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ok("load_history", {{"taskId", id}}), Json::array());
  }
  EXPECT_EQ(err("load_history", {{"taskId", 999}}), "not found: task 999");

  // A transcript that exists but cannot be read is an error, not an empty history.
  auto unreadable = add_session_task(dir, store::CliKind::kClaude, "dir-instead");
  fs::create_directories(session::claude_session_transcript_path(false, dir.string(), "dir-instead"));
  EXPECT_EQ(err("load_history", {{"taskId", unreadable.id}}).rfind("io error: ", 0), 0u);
}

TEST_F(HistoryTest, OtherFamiliesAnswerEmptyWithoutSessionAndRefuseWithOne) {
  auto ws = add_workspace(root_ / "ws");
  struct Case {
    std::string name;
    store::CliKind kind;
    std::function<void(store::Conn&, int64_t)> give_session;
    std::string family;
  };
  const Case cases[] = {
      {"opencode", store::CliKind::kOpencode,
       [](store::Conn& c, int64_t id) { store::set_opencode_session_id(c, id, "o"); }, "OpenCode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = add_task(ws.id, c.kind);
    EXPECT_EQ(ok("load_history", {{"taskId", t.id}}), Json::array());
    {
      auto conn = state_->db->lock();
      c.give_session(*conn, t.id);
    }
    EXPECT_EQ(err("load_history", {{"taskId", t.id}}),
              "internal: load_history: the " + c.family + " driver is not available in this build");
  }
  // An OpenCode session id that is the empty text is no session.
  auto empty_oc = add_task(ws.id, store::CliKind::kOpencode);
  {
    auto conn = state_->db->lock();
    store::set_opencode_session_id(*conn, empty_oc.id, "");
  }
  EXPECT_EQ(ok("load_history", {{"taskId", empty_oc.id}}), Json::array());
  for (auto kind : {store::CliKind::kDsh}) {
    auto t = add_task(ws.id, kind);
    EXPECT_NE(err("load_history", {{"taskId", t.id}}).find("driver is not available"), std::string::npos);
  }
}

// A kept permission answer goes after the tool call it names (after the last card of a call
// shown as several, as a patch is by the files it touches), or, named by no tool call,
// at the end of the turn under way when it was given; one whose tool call the transcript no
// longer holds, or given before any turn, has no place and is left out.
TEST_F(HistoryTest, PermissionAnswersStandWhereTheirNotesStoodLive) {
  fs::path dir = root_ / "ws";
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  auto stamped = [](std::string line, const char* at) {
    Json j = Json::parse(line);
    j["timestamp"] = at;
    return j.dump();
  };
  Json call = {
      {"type", "assistant"},
      {"promptId", "p1"},
      {"timestamp", "2024-05-01T10:00:01Z"},
      {"message",
       {{"role", "assistant"},
        {"content",
         {{{"type", "tool_use"}, {"id", "toolu_a"}, {"name", "Edit"}, {"input", Json::object()}},
          {{"type", "tool_use"},
           {"id", "p:f0:h0"},
           {"name", "apply_patch"},
           {"input", Json::object()}},
          {{"type", "tool_use"},
           {"id", "p:f1:h0"},
           {"name", "apply_patch"},
           {"input", Json::object()}},
          {{"type", "tool_use"}, {"id", "pq"}, {"name", "Bash"}, {"input", Json::object()}}}}}}};
  Json result = {
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_a"}, {"content", "ok"}}}}}}};
  write_file(session::claude_session_transcript_path(false, dir.string(), "s1"),
             lines({stamped(user_line("one", "p1"), "2024-05-01T10:00:00Z"), call.dump(),
                    result.dump(), stamped(assistant_line("did one", "p1"), "2024-05-01T10:00:02Z"),
                    stamped(user_line("two", "p2"), "2024-05-01T10:01:00Z"),
                    stamped(assistant_line("did two", "p2"), "2024-05-01T10:01:01Z")}));
  const int64_t t0 = 1714557600000;  // 2024-05-01T10:00:00Z
  {
    auto conn = state_->db->lock();
    for (const store::PermissionAnswerRecord& a : {
             store::PermissionAnswerRecord{task.id, "toolu_a", "allow", "Edit", t0 + 1500},
             store::PermissionAnswerRecord{task.id, "p", "deny", "apply_patch", t0 + 1500},
             store::PermissionAnswerRecord{task.id, "toolu_gone", "allow", "Bash", t0 + 1500},
             // Choices an agent offered: a question's card words its note by the option
             // chosen, or as skipped; any other prompt by the answer.
             store::PermissionAnswerRecord{task.id, "pq", "allow", "AskUserQuestion", t0 + 1500,
                                           "allow_once", "Yes"},
             store::PermissionAnswerRecord{task.id, "pq", "deny", "AskUserQuestion", t0 + 1500,
                                           "reject_once", "No"},
             store::PermissionAnswerRecord{task.id, "pq", "allow_always", "Bash", t0 + 1500,
                                           "allow_always", "Always"},
             store::PermissionAnswerRecord{task.id, std::nullopt, "deny", "Bash", t0 + 30000},
             store::PermissionAnswerRecord{task.id, std::nullopt, "allow_always", "Read",
                                           t0 + 61000},
             store::PermissionAnswerRecord{task.id, std::nullopt, "allow", "Grep", t0 - 1000},
         }) {
      store::insert_permission_answer(*conn, a);
    }
  }
  Json h = ok("load_history", {{"taskId", task.id}});
  std::vector<std::string> shape;
  for (const auto& e : h)
    shape.push_back(e["role"].get<std::string>() + " " +
                    e.value("text", e.value("tool_use_id", "")));
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "user one", "tool_call toolu_a", "system_note 已允许 Edit",
                       "tool_call p:f0:h0", "tool_call p:f1:h0", "system_note 已拒绝 apply_patch",
                       "tool_call pq", "system_note 已选择:Yes", "system_note 已跳过提问",
                       "system_note 已允许 Bash", "assistant did one", "system_note 已拒绝 Bash",
                       "user two", "assistant did two", "system_note 已允许 Read"}))
      << h.dump();
  EXPECT_EQ(h[2], (Json{{"role", "system_note"},
                        {"text", "已允许 Edit"},
                        {"behavior", "allow"},
                        {"tool_name", "Edit"}}));
  EXPECT_EQ(h[7], (Json{{"role", "system_note"},
                        {"text", "已选择:Yes"},
                        {"behavior", "allow"},
                        {"tool_name", "AskUserQuestion"},
                        {"option_name", "Yes"}}));
}

// Kept turn notes end the turn of the user message they were kept with, in their order; a
// note the record already ends that turn with stands once, where the kept ones put it; one
// whose message the record lacks stays out.
TEST_F(HistoryTest, KeptTurnNotesEndTheTurnTheyWereKeptWith) {
  fs::path dir = root_ / "ws";
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  Json interrupted = {
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content", {{{"type", "text"}, {"text", "[Request interrupted by user]"}}}}}}};
  write_file(session::claude_session_transcript_path(false, dir.string(), "s1"),
             lines({user_line("one", "p1"), assistant_line("did one", "p1"), interrupted.dump(),
                    user_line("two", "p2"), assistant_line("did two", "p2")}));
  {
    auto conn = state_->db->lock();
    for (const store::TurnNoteRecord& n : {
             store::TurnNoteRecord{task.id, 0, "Claude 进程已停止,本轮中断", "warning", 1},
             store::TurnNoteRecord{task.id, 0, "已被你中断", std::nullopt, 2},
             store::TurnNoteRecord{task.id, 1, "Claude 进程意外退出", "error", 3},
             store::TurnNoteRecord{task.id, 7, "已被你中断", std::nullopt, 4},
         })
      store::insert_turn_note(*conn, n);
  }
  Json h = ok("load_history", {{"taskId", task.id}});
  std::vector<std::string> shape;
  for (const auto& e : h) shape.push_back(e.value("role", "") + " " + e.value("text", ""));
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "user one", "assistant did one", "system_note Claude 进程已停止,本轮中断",
                       "system_note 已被你中断", "user two", "assistant did two",
                       "system_note Claude 进程意外退出"}))
      << h.dump();
  // Each reads back with the level it was shown with live, and a plain one with none.
  ASSERT_EQ(h.size(), 7u) << h.dump();
  EXPECT_EQ(h[2].value("level", ""), "warning");
  EXPECT_FALSE(h[3].contains("level")) << h[3].dump();
  EXPECT_EQ(h[6],
            (Json{{"role", "system_note"}, {"text", "Claude 进程意外退出"}, {"level", "error"}}));
}

// A family whose record reads every call without its result as interrupted, as the agents
// that cannot tell a crash from an interrupt read theirs.
class RecordedHistory : public driver::testing::IdleDriver {
 public:
  std::vector<session::HistoryEntry> entries;
  boost::asio::awaitable<std::vector<session::HistoryEntry>> load_history(
      dispatch::App&, state::AppState&, driver::TaskRef) override {
    co_return entries;
  }
};

// A turn whose kept notes hold a crash's: the calls the record reads as interrupted (a sub-
// agent's too) read as cut by the crash, a call that ended of itself, failed or not, stays as
// it ended, the interrupt note the record made of the turn's end goes, and the other turns,
// interrupted by the user or not, are as the record reads them.
TEST_F(HistoryTest, ACrashNoteReadsItsTurnsCutCallsAsCutByTheCrash) {
  namespace hist = session::hist;
  auto cut = [](const char* id, std::optional<std::string> parent = std::nullopt) {
    return hist::ToolCall{id, "shell", {"{}"}, std::string("已被你中断"), true, std::move(parent)};
  };
  auto ended = [](const char* id, const char* result, bool failed) {
    return hist::ToolCall{id, "shell", {"{}"}, std::string(result), failed, std::nullopt};
  };
  auto recorded = std::make_shared<RecordedHistory>();
  recorded->entries = {
      hist::User{"one", {}, std::nullopt, std::nullopt},
      cut("a1"),
      hist::SystemNote{"已被你中断"},
      hist::User{"two", {}, std::nullopt, std::nullopt},
      ended("b1", "ok", false),
      ended("b2", "exit 1", true),
      cut("b3"),
      cut("b4", std::string("b3")),
      hist::SystemNote{"已被你中断"},
      hist::User{"three", {}, std::nullopt, std::nullopt},
      cut("c1"),
  };
  driver::registry(app_).add(store::CliKind::kPi, recorded);
  auto ws = add_workspace(root_ / "ws");
  auto task = add_task(ws.id, store::CliKind::kPi);
  {
    auto conn = state_->db->lock();
    store::insert_turn_note(*conn, {task.id, 1, "Pi RPC 进程意外退出", "error", 1, true});
    // An error that is no crash's leaves its turn as the record reads it.
    store::insert_turn_note(*conn, {task.id, 2, "Pi RPC 请求失败", "error", 2, false});
  }
  Json h = ok("load_history", {{"taskId", task.id}});
  std::vector<std::string> shape;
  for (const auto& e : h) {
    std::string row = e.value("role", "") + " " + e.value("text", e.value("tool_use_id", ""));
    if (e.contains("result"))
      row += " " + e["result"].get<std::string>() + (e.value("is_error", false) ? " failed" : "");
    shape.push_back(row);
  }
  EXPECT_EQ(shape,
            (std::vector<std::string>{
                "user one", "tool_call a1 已被你中断 failed", "system_note 已被你中断", "user two",
                "tool_call b1 ok", "tool_call b2 exit 1 failed",
                "tool_call b3 智能体已退出，调用中断 failed",
                "tool_call b4 智能体已退出，调用中断 failed", "system_note Pi RPC 进程意外退出",
                "user three", "tool_call c1 已被你中断 failed", "system_note Pi RPC 请求失败"}))
      << h.dump();
}

}  // namespace
}  // namespace tw::task_cmds::testing
