#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <sstream>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "drivers/opencode/test_fixture.h"
#include "store/tasks.h"

namespace tw::opencode {
namespace {

using testkit::TempDir;

TEST(PrepareOpencodeInput, SlashRouting) {
  std::vector<std::string> review = {"review"};
  std::vector<std::string> lint = {"lint"};
  struct Case {
    const char* name;
    std::string text;
    const std::vector<std::string>* commands;
    const std::vector<std::string>* skills;
    OpencodeInput want;
  } cases[] = {
      {"command with arguments", "/review src/main.rs", &review, nullptr, OpencodeCommand{"review", "src/main.rs"}},
      {"command alone", "/review", &review, nullptr, OpencodeCommand{"review", ""}},
      {"spaces around", "  /review   now  ", &review, nullptr, OpencodeCommand{"review", "now"}},
      {"case differs", "/Review", &review, nullptr, OpencodePrompt{"/Review"}},
      {"longer name", "/reviews", &review, nullptr, OpencodePrompt{"/reviews"}},
      {"space after slash", "/ review", &review, nullptr, OpencodePrompt{"/ review"}},
      {"skill rewritten", "/lint the code", nullptr, &lint, OpencodePrompt{"Use the \"lint\" skill. the code"}},
      {"not starting with slash", "run /lint then /lint", nullptr, &lint, OpencodePrompt{"run /lint then /lint"}},
      {"comma neighbours", "/lint,/lint x", nullptr, &lint, OpencodePrompt{"/lint,/lint x"}},
      {"skill later in text", "/fix then /lint", nullptr, &lint, OpencodePrompt{"/fix then Use the \"lint\" skill."}},
      {"ideographic space counts", "/fix\xE3\x80\x80/lint", nullptr, &lint,
       OpencodePrompt{"/fix\xE3\x80\x80Use the \"lint\" skill."}},
      {"plain prompt", "hello", &review, &lint, OpencodePrompt{"hello"}},
  };
  std::vector<std::string> none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prepare_opencode_input(c.text, c.commands ? *c.commands : none, c.skills ? *c.skills : none), c.want);
  }
}

TEST(OpencodeBodies, PromptSessionAndPaths) {
  EXPECT_EQ(opencode_prompt_body(std::nullopt, std::nullopt, "hi"), R"({"parts":[{"type":"text","text":"hi"}]})");
  EXPECT_EQ(opencode_prompt_body(ModelChoice{"p", "m", std::string("high")}, std::string("build"), "x"),
            R"({"model":{"providerID":"p","modelID":"m","variant":"high"},"agent":"build","parts":[{"type":"text","text":"x"}]})");
  EXPECT_EQ(opencode_session_body(std::nullopt, std::nullopt, std::nullopt).dump(), "{}");
  EXPECT_EQ(opencode_session_body(std::nullopt, std::nullopt, std::string("auto")).dump(), "{}");
  EXPECT_EQ(opencode_session_body(ModelChoice{"p", "m", {}}, std::nullopt, std::string("ask")).dump(),
            R"({"model":{"id":"m","providerID":"p"},"permission":[{"action":"ask","pattern":"*","permission":"bash"},{"action":"ask","pattern":"*","permission":"edit"},{"action":"ask","pattern":"*","permission":"write"}]})");
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"ses_1", "/session/ses_1/abort"}, {"a/b", "/session/a%2Fb/abort"}, {"x?y", "/session/x%3Fy/abort"},
      {"100%", "/session/100%25/abort"}, {"..", "/session/../abort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(OpencodeClient::session_path(c.id, "abort"), c.want);
  }
}

TEST(OpencodeDriver, PlainTurnsCreateThenReuseTheSession) {
  DriverFixture f;
  int64_t id = f.task();
  f.turn(id, "hello").get();
  EXPECT_EQ(f.kinds(id), (std::vector<std::string>{"init", "assistant_text", "assistant_text", "usage", "result"}));
  EXPECT_EQ(f.statuses(id), (std::vector<std::string>{"running", "idle"}));
  auto events = f.of(id);
  EXPECT_EQ(events[1]["text"], "Hello ");
  EXPECT_EQ(events[3]["usage"]["cache_read_input_tokens"], 7);
  EXPECT_EQ(events[4]["is_error"], false);
  auto session = f.load(id).opencode_session_id;
  ASSERT_TRUE(session);
  EXPECT_EQ(events[0]["session_id"], *session);
  EXPECT_EQ(f.load(id).status, store::TaskStatus::kIdle);
  auto created = f.requests("/session");
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created[0]["body"], testkit::Json::object()) << "no title, no rules";
  auto prompts = f.requests("prompt_async");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["body"], testkit::Json::parse(R"({"parts":[{"type":"text","text":"hello"}]})"));

  // A send made as soon as the end is told is a new turn, not a refused second one.
  f.sink.clear();
  auto second = f.turn(id, "again");
  ASSERT_TRUE(f.sink.wait_status(id, 2));
  auto third = f.turn(id, "once more");
  EXPECT_NO_THROW(third.get());
  second.get();
  EXPECT_EQ(f.kinds(id), (std::vector<std::string>{"assistant_text", "assistant_text", "usage", "result",
                                                   "assistant_text", "assistant_text", "usage", "result"}));
  EXPECT_EQ(f.load(id).opencode_session_id, session);
  EXPECT_TRUE(f.requests("unauthorized").empty());
}

TEST(OpencodeDriver, PermissionsAllowedOnceAndDenied) {
  DriverFixture f;
  int64_t id = f.task(std::string("ask"));
  struct Case {
    const char* name;
    bool allow;
    bool tool_error;
  } cases[] = {{"allowed", true, false}, {"denied", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.sink.clear();
    auto done = f.turn(id, "ASK please");
    ASSERT_TRUE(f.sink.wait_kind(id, "permission_request"));
    std::string request_id;
    for (const auto& e : f.of(id)) {
      if (e["kind"] == "permission_request") request_id = e["request_id"];
    }
    ASSERT_EQ(f.permissions->pending(id).size(), 1u);
    asio::co_spawn(f.io, f.driver->reply_permission(id, f.ws.string(), request_id, c.allow), asio::use_future).get();
    done.get();
    auto events = f.of(id);
    bool saw_result = false;
    for (const auto& e : events) {
      if (e["kind"] == "tool_result") {
        EXPECT_EQ(e["is_error"], c.tool_error);
        saw_result = true;
      }
    }
    EXPECT_TRUE(saw_result);
    EXPECT_EQ(events.back()["kind"], "result");
    EXPECT_TRUE(f.permissions->pending(id).empty());
    EXPECT_FALSE(f.permissions->asking_session(id, request_id));
  }
  auto replies = f.requests("/permissions/");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["body"]["response"], "once");
  EXPECT_EQ(replies[1]["body"]["response"], "reject");
  auto created = f.requests("/session");
  EXPECT_EQ(created[0]["body"]["permission"].size(), 3u);
  // An id with no pending record is not answered.
  for (const char* bad : {"per_unknown", "../x", "a/b?c%"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(asio::co_spawn(f.io, f.driver->reply_permission(id, f.ws.string(), bad, true), asio::use_future).get(),
                 AppError);
  }
  EXPECT_EQ(f.requests("/permissions/").size(), 2u);
}

TEST(OpencodeDriver, EndsOfATurn) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> kinds;
    const char* note;  // nullptr: none
  } cases[] = {
      {"upstream error", "FAIL now", {"init", "system_note", "result"}, "fake upstream failure"},
      {"stream cut", "CUT now", {"init", "result"}, nullptr},
      {"silence", "STALL now", {"init", "system_note", "result"}, "opencode 回合超时(长时间无事件),已中止本回合"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverFixture f(std::chrono::seconds(2));
    int64_t id = f.task();
    f.turn(id, c.text).get();
    EXPECT_EQ(f.kinds(id), c.kinds);
    auto events = f.of(id);
    EXPECT_EQ(events.back()["is_error"], true);
    if (c.note) { EXPECT_EQ(events[1]["text"], c.note); }
    EXPECT_EQ(f.statuses(id).back(), "error");
    EXPECT_EQ(f.load(id).status, store::TaskStatus::kError);
    if (std::string(c.name) == "silence") { EXPECT_EQ(f.requests("/abort").size(), 1u) << "the time-out stops OpenCode too"; }
  }
}

// OpenCode's question goes to its question route with one list of labels per question,
// in the order asked; an id that is not waiting is refused.
TEST(OpencodeDriver, QuestionsAreAnsweredThroughTheQuestionRoute) {
  DriverFixture f;
  int64_t id = f.task();
  auto done = f.turn(id, "QUESTION please");
  ASSERT_TRUE(f.sink.wait_kind(id, "ask_user_question"));
  std::string request_id;
  for (const auto& e : f.of(id)) {
    if (e["kind"] == "ask_user_question") request_id = e["request_id"];
  }
  ASSERT_FALSE(request_id.empty());
  EXPECT_THROW(asio::co_spawn(f.io, f.driver->reply_question(id, f.ws.string(), "que_other", testkit::Json::object()),
                              asio::use_future)
                   .get(),
               AppError);
  asio::co_spawn(f.io, f.driver->reply_question(id, f.ws.string(), request_id, {{"Which colour?", "Red"}}),
                 asio::use_future)
      .get();
  done.get();
  auto replies = f.requests("/question/");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["segments"], (testkit::Json{"question", request_id, "reply"}));
  EXPECT_EQ(replies[0]["body"], (testkit::Json{{"answers", {{"Red"}}}}));
  EXPECT_EQ(f.statuses(id).back(), "idle");
  // Once answered, the question is gone.
  EXPECT_THROW(asio::co_spawn(f.io, f.driver->reply_question(id, f.ws.string(), request_id, testkit::Json::object()),
                              asio::use_future)
                   .get(),
               AppError);
}

TEST(OpencodeQuestionAnswers, FromTheWindowsAnswers) {
  const auto qs = testkit::Json::parse(R"([{"question":"A?","header":"a"},{"question":"B?","header":"b"},{"question":"C?","header":"c"},{"header":"d"}])");
  EXPECT_EQ(opencode_question_answers(qs, {{"B?", {"x", 1, "y"}}, {"A?", "one"}, {"d", "by header"}}),
            testkit::Json::parse(R"([["one"],["x","y"],[],["by header"]])"));
  EXPECT_EQ(opencode_question_answers(testkit::Json::object(), {{"A?", "one"}}), testkit::Json::array());
  EXPECT_EQ(opencode_question_answers(qs, "not an object"), testkit::Json::parse("[[],[],[],[]]"));
}

// A prompt nobody answers gets the safe answer after the answer time-out, with a note,
// though the server's heartbeats never stop; the wait for the user is not the turn's
// silence, but heartbeats alone are.
TEST(OpencodeDriver, UnansweredPromptsAndHeartbeatsOnlyEnd) {
  struct Case {
    const char* name;
    const char* text;
    const char* route;      // the safe answer's request
    const char* behavior;   // the resolution shown
    const char* note;
  } cases[] = {
      {"permission", "ASK please", "/permissions/", "deny", "OpenCode 权限请求等待超时，已自动拒绝"},
      {"question", "QUESTION please", "/reject", "cancel", "OpenCode 提问等待超时，已自动取消"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer waits longer than the silence limit.
    DriverFixture f(std::chrono::seconds(1), kFakeOpencode, {{"FAKE_OPENCODE_HEARTBEAT_MS", "100"}},
                    std::chrono::seconds(10), std::chrono::milliseconds(2000));
    int64_t id = f.task(std::string("ask"));
    const auto start = std::chrono::steady_clock::now();
    f.turn(id, c.text).get();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    std::vector<testkit::Json> resolved, notes;
    for (const auto& e : f.of(id)) {
      if (e["kind"] == "interaction_resolved") resolved.push_back(e);
      if (e["kind"] == "system_note") notes.push_back(e);
    }
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0]["behavior"], c.behavior);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["text"], c.note);
    EXPECT_EQ(notes[0]["level"], "error");
    auto answers = f.requests(c.route);
    ASSERT_EQ(answers.size(), 1u);
    if (std::string(c.name) == "permission") { EXPECT_EQ(answers[0]["body"]["response"], "reject"); }
    EXPECT_EQ(f.statuses(id).back(), "idle") << "OpenCode ends the turn once it has the answer";
    EXPECT_TRUE(f.requests("/abort").empty());
  }

  DriverFixture f(std::chrono::seconds(1), kFakeOpencode, {{"FAKE_OPENCODE_HEARTBEAT_MS", "100"}});
  int64_t id = f.task();
  auto done = f.turn(id, "STALL now");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "heartbeats kept the turn alive";
  done.get();
  EXPECT_EQ(f.kinds(id), (std::vector<std::string>{"init", "system_note", "result"}));
  EXPECT_EQ(f.of(id)[1]["text"], "opencode 回合超时(长时间无事件),已中止本回合");
  EXPECT_EQ(f.statuses(id).back(), "error");
  EXPECT_EQ(f.requests("/abort").size(), 1u);
}

TEST(OpencodeDriver, RefusedPromptFinishesTheTaskAsAnError) {
  DriverFixture f;
  int64_t id = f.task();
  try {
    f.turn(id, "REJECT this").get();
    ADD_FAILURE() << "a refused prompt fails the send";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "internal: prompt_async 非成功状态: 400 Bad Request");
  }
  EXPECT_EQ(f.kinds(id), (std::vector<std::string>{"init", "result"}));
  EXPECT_EQ(f.of(id).back()["is_error"], true);
  EXPECT_EQ(f.statuses(id), (std::vector<std::string>{"running", "error"}));
  EXPECT_FALSE(f.driver->turn_running(id));
  f.turn(id, "hello").get();  // the next send works
  EXPECT_EQ(f.statuses(id).back(), "idle");
}

TEST(OpencodeDriver, TwoTasksInOneFolderStopAndOneTurnPerTask) {
  DriverFixture f;
  int64_t a = f.task(), b = f.task();
  f.turn(a, "hello").get();  // a has its session
  auto session_a = f.load(a).opencode_session_id;
  f.sink.clear();
  auto slow = f.turn(a, "SLOW stream");
  ASSERT_TRUE(f.sink.wait_kind(a, "assistant_text", 2));
  EXPECT_THROW(f.turn(a, "second").get(), AppError);
  f.turn(b, "hello").get();  // b's turn on the same server while a streams
  EXPECT_EQ(f.load(a).opencode_session_id, session_a) << "b's session events never replace a's session";
  for (const auto& e : f.of(a)) EXPECT_NE(e.value("text", ""), "Hello there.");
  EXPECT_EQ(f.pool->size(), 1u);
  asio::co_spawn(f.io, f.driver->abort_opencode_session(a, f.ws.string()), asio::use_future).get();
  slow.get();
  EXPECT_EQ(f.of(a).back()["kind"], "result");
  EXPECT_EQ(f.of(a).back()["is_error"], false) << "an aborted message ends the turn quietly";
  EXPECT_EQ(f.statuses(a).back(), "idle");
  // A task that never ran has nothing to abort.
  int64_t fresh = f.task();
  asio::co_spawn(f.io, f.driver->abort_opencode_session(fresh, f.ws.string()), asio::use_future).get();
  EXPECT_EQ(f.requests("/abort").size(), 1u);
}

}  // namespace
}  // namespace tw::opencode

namespace tw::opencode {
namespace {

TEST(OpencodeNthUserMessageId, ForksAndRevertTargets) {
  auto user = [](Json id) { return Json{{"info", {{"role", "user"}, {"id", id}}}, {"parts", Json::array()}}; };
  auto assistant = [](const char* id) { return Json{{"info", {{"role", "assistant"}, {"id", id}}}}; };
  std::vector<Json> messages = {user("m0"), assistant("a0"), user("m1"), assistant("a1"),
                                Json{{"parts", Json::array()}}, Json{{"info", {{"role", 5}, {"id", "x"}}}},
                                user(7), user("m3")};
  struct Case {
    uint64_t k;
    std::optional<std::string> want;
  } cases[] = {
      {0, "m0"}, {1, "m1"},
      {2, std::nullopt},  // the third user message has no text id; later ones are not tried
      {3, "m3"}, {4, std::nullopt}, {1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    EXPECT_EQ(opencode_nth_user_message_id(messages, c.k), c.want);
  }
  EXPECT_EQ(opencode_nth_user_message_id({}, 0), std::nullopt);
}

}  // namespace
}  // namespace tw::opencode

namespace tw::opencode {
namespace {

TEST(OpencodeMigration, NotNeededCases) {
  struct Case {
    const char* name;
    const char* old_dir;
    const char* new_dir;
    std::optional<std::string> session;
    bool not_needed;
  } cases[] = {
      {"no session", "/w", "/w/wt", std::nullopt, true},
      {"empty session", "/w", "/w/wt", std::string(""), true},
      {"same folder", "/w", "/w", std::string("s"), true},
      {"trailing slash", "/w/", "/w", std::string("s"), true},
      {"backslashes", "C:\\w\\x", "C:/w/x", std::string("s"), true},
      {"letter case now matters", "/w/App", "/w/app", std::string("s"), false},
      {"another folder", "/w", "/w/wt", std::string("s"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opencode_migration_not_needed(c.old_dir, c.new_dir, c.session), c.not_needed);
  }
  EXPECT_EQ(opencode_export_args("ses_1"), (std::vector<std::string>{"export", "--sessionID=ses_1", "--pure"}));
  EXPECT_EQ(opencode_import_args("/f.json"), (std::vector<std::string>{"import", "/f.json", "--pure"}));
}

TEST(OpencodeMigration, CliRunsAreBoundedAndKilledAsAGroup) {
  TempDir tmp("tw-oc-cli");
  auto script = tmp / "opencode";
  testkit::write_file(script, "#!/bin/sh\necho $$ > \"$PIDS\"\nsleep 300 &\necho $! >> \"$PIDS\"\nwait\n");
  fs::permissions(script, fs::perms::owner_all);
  auto pids_file = tmp / "pids";
  auto env = [&] {
    auto e = platform::Environment::current();
    e.set("PIDS", pids_file.string());
    return e;
  };
  try {
    run_opencode_cli(script.string(), {"export", "s", "--pure"}, tmp / "db", tmp.path().string(), std::chrono::seconds(1),
                     env);
    ADD_FAILURE() << "a hanging CLI must time out";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "internal: opencode [\"export\", \"s\", \"--pure\"] 超时(1s)");
  }
  std::vector<pid_t> pids;
  std::istringstream in(testkit::read_file(pids_file));
  for (pid_t p; in >> p;) pids.push_back(p);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(testkit::gone_within(p)) << "pid " << p << " outlived the time-out";
  try {
    run_opencode_cli((tmp / "missing").string(), {"import", "f", "--pure"}, tmp / "db", tmp.path().string());
    ADD_FAILURE() << "a missing CLI must fail to start";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("io error: spawn " + (tmp / "missing").string() + " [\"import\", \"f\", \"--pure\"]: ", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace tw::opencode

namespace tw::opencode {
namespace {

TEST(OpencodeMigration, RefusedWhileATurnRunsInEitherFolder) {
  DriverFixture f;
  fs::path target = f.tmp / "target";
  testkit::init_repo(f.ws, "README.md", "x\n");
  testkit::git(f.ws, {"worktree", "add", "-q", "-b", "target", target.string()});
  int64_t a = f.task(), b = f.task();
  f.turn(a, "hello").get();
  f.turn(b, "hello").get();
  asio::thread_pool blocking(1);
  MigrationContext ctx{f.driver, *f.state->db, f.tmp / "data", blocking.get_executor(), std::chrono::seconds(10)};
  auto migrate = [&](int64_t id) {
    return asio::co_spawn(f.io, migrate_opencode_session_inner(ctx, id, target.string()), asio::use_future);
  };
  struct Case {
    const char* name;
    int64_t streaming;  // the task whose turn runs meanwhile
    int64_t moved;
    const char* error;
  } cases[] = {
      {"its own turn", a, a, "invalid input: 该任务仍有回合在运行或正在迁移,请等它结束后再跟随 worktree"},
      {"another task's turn in the old folder", b, a,
       "invalid input: 原目录或目标目录中仍有 OpenCode 回合在运行,请等它结束后再跟随 worktree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slow = f.turn(c.streaming, "SLOW stream");
    ASSERT_TRUE(testkit::eventually([&] { return f.driver->turn_running(c.streaming); }));
    try {
      migrate(c.moved).get();
      ADD_FAILURE() << "the move must be refused";
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(f.load(c.moved).worktree_path);
    asio::co_spawn(f.io, f.driver->abort_opencode_session(c.streaming, f.ws.string()), asio::use_future).get();
    slow.get();
  }
  EXPECT_TRUE(testkit::read_jsonl(f.log).size() > 0);
  for (auto& l : testkit::read_jsonl(f.log)) EXPECT_FALSE(l.contains("cli")) << "no export ran";
}

}  // namespace
}  // namespace tw::opencode

namespace tw::opencode {
namespace {

// A task follows only its own checkouts: any other folder is refused before anything
// changes, whether or not a session would move.
TEST(OpencodeMigration, OnlyTheWorkspaceOrItsWorktrees) {
  DriverFixture f;
  testkit::init_repo(f.ws, "README.md", "x\n");
  fs::path wt = f.tmp / "wt";
  testkit::git(f.ws, {"worktree", "add", "-q", "-b", "feature", wt.string()});
  fs::path outside = f.tmp / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, f.ws / "link");
  int64_t id = f.task();
  asio::thread_pool blocking(1);
  MigrationContext ctx{f.driver, *f.state->db, f.tmp / "data", blocking.get_executor(), std::chrono::seconds(10)};
  auto migrate = [&](const std::string& dir) {
    return asio::co_spawn(f.io, migrate_opencode_session_inner(ctx, id, dir), asio::use_future).get();
  };
  for (const std::string& bad : {std::string(""), std::string("/tmp"), std::string("/etc"), outside.string(),
                                (f.ws / "link").string(), std::string("relative/dir"), (f.ws / "sub").string()}) {
    SCOPED_TRACE(bad);
    try {
      migrate(bad);
      ADD_FAILURE() << "a folder outside the workspace must be refused";
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid input: 目标目录不是该任务的工作区或其 worktree: " + bad);
    }
    EXPECT_FALSE(f.load(id).worktree_path);
  }
  EXPECT_EQ(migrate(wt.string()).worktree_branch, "feature");
  EXPECT_EQ(migrate(f.ws.string()).worktree_branch, "main");
}

}  // namespace
}  // namespace tw::opencode
