// The two commands end to end through the dispatcher, on a real store, with fixture
// homes (HOME, CODEX_HOME, KIMI_CODE_HOME) and a loopback fake of OpenCode's server.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "drivers/claude/claude.h"
#include "drivers/codex/codex.h"
#include "drivers/kimi/kimi.h"
#include "drivers/opencode/opencode.h"
#include "features/import_sessions/import_sessions.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/task_family_config.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::import_sessions {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using testkit::ScopedEnv;
using testkit::write_file;

void set_mtime(const fs::path& p, int64_t seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365) + std::chrono::seconds(seconds));
}

// Answers every request with `body` and records the request targets.
class FakeOpencode {
 public:
  explicit FakeOpencode(std::string body) : body_(std::move(body)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeOpencode() {
    io_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "//"; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      beast::tcp_stream stream(std::move(socket));
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, asio::use_awaitable);
      {
        std::lock_guard lock(mu_);
        targets_.push_back(std::string(req.target()));
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = body_;
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
    }
  }

  std::string body_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

constexpr const char* kIdA = "0195aaaa-0000-7000-8000-00000000000a";
constexpr const char* kIdB = "0195bbbb-0000-7000-8000-00000000000b";
constexpr const char* kIdC = "0195cccc-0000-7000-8000-00000000000c";
constexpr const char* kIdD = "0195dddd-0000-7000-8000-00000000000d";

std::string meta(const std::string& cwd) { return Json{{"type", "session_meta"}, {"payload", {{"cwd", cwd}}}}.dump() + "\n"; }
std::string first_user(const std::string& text) {
  return Json{{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", text}}}}.dump() + "\n";
}

class ImportCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    home_env_.emplace("HOME", (root_ / "home").string());
    codex_env_.emplace("CODEX_HOME", (root_ / "codex").string());
    kimi_env_.emplace("KIMI_CODE_HOME", (root_ / "kimi").string());
    session::set_codex_relay_sessions_dir(root_ / "data" / "codex-relay-home" / "sessions");
    workspace_dir_ = root_ / "work" / "Proj";
    fs::create_directories(workspace_dir_);

    state_ = testkit::open_state(root_ / "data");
    runner_.app().manage(state_);
    auto& drivers = driver::registry(runner_.app());
    auto claude = std::make_shared<claude::ClaudeAgent>();
    drivers.add(store::CliKind::kClaude, claude);
    drivers.add(store::CliKind::kQoder, claude);
    drivers.add(store::CliKind::kCodex, std::make_shared<codex::CodexAgent>());
    drivers.add(store::CliKind::kOpencode, std::make_shared<opencode::OpencodeAgent>());
    drivers.add(store::CliKind::kKimi, std::make_shared<kimi::KimiAgent>());
    register_commands(runner_.dispatcher());
    {
      auto conn = state_->db->lock();
      workspace_ = store::upsert_workspace(*conn, "Proj", workspace_dir_.string(), false);
    }
  }

  void TearDown() override {
    runner_.stop();
    session::set_codex_relay_sessions_dir({});
  }

  Json ok(std::string name, Json args) { return runner_.ok(std::move(name), std::move(args)); }
  std::string err(std::string name, Json args) { return runner_.err(std::move(name), std::move(args)); }

  Json list(std::string kind, std::string query = "") {
    return ok("list_importable_sessions", {{"workspaceId", workspace_.id}, {"cliKind", kind}, {"query", query}});
  }
  static std::vector<std::string> ids(const Json& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s["session_id"]);
    return out;
  }
  size_t task_count() {
    auto conn = state_->db->lock();
    return store::list_tasks(*conn, workspace_.id).size();
  }

  fs::path codex_sessions() { return root_ / "codex" / "sessions"; }
  fs::path relay_sessions() { return root_ / "data" / "codex-relay-home" / "sessions"; }

  testkit::TempDir tmp_{"tw-import"};
  fs::path root_, workspace_dir_;
  std::optional<ScopedEnv> home_env_, codex_env_, kimi_env_;
  store::Workspace workspace_;
  std::shared_ptr<state::AppState> state_;
  testkit::NullSink sink_;
  testkit::CommandRunner runner_{sink_};
  dispatch::App& app_ = runner_.app();
};

TEST_F(ImportCommandsTest, CodexSessionsOfTheWorkspace) {
  std::string upper = workspace_dir_.string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A: two files; the first gives folder and title, the last the time.
  auto a1 = codex_sessions() / "2024/01/01" / (std::string("rollout-2024-01-01T10-00-00-") + kIdA + ".jsonl");
  auto a2 = codex_sessions() / "2024/01/02" / (std::string("rollout-2024-01-02T10-00-00-") + kIdA + ".jsonl");
  write_file(a1, meta(upper + "//") + first_user("  Fix the\nparser  "));
  write_file(a2, meta("/elsewhere") + first_user("other title") + "{\"needle\":\"Find NEEDLE here\"}\n");
  set_mtime(a1, 100);
  set_mtime(a2, 500);
  // B: another folder. C: no session_meta line.
  write_file(codex_sessions() / (std::string("rollout-2024-01-01T00-00-00-") + kIdB + ".jsonl"), meta("/other") + first_user("b"));
  write_file(codex_sessions() / (std::string("rollout-2024-01-01T00-00-00-") + kIdC + ".jsonl"), first_user("c"));
  // D: under the relay's home, no user message yet.
  auto d = relay_sessions() / "x" / (std::string("rollout-2024-01-03T00-00-00-") + kIdD + ".jsonl");
  write_file(d, meta(workspace_dir_.string() + "/"));
  set_mtime(d, 300);

  Json all = list("codex", " \t ");
  ASSERT_EQ(ids(all), (std::vector<std::string>{kIdA, kIdD}));
  EXPECT_EQ(all[0]["title"], "Fix the parser");
  EXPECT_EQ(all[1]["title"], "历史会话 0195dddd");
  EXPECT_TRUE(all[0]["snippet"].is_null());
  EXPECT_TRUE(all[0]["imported"].is_null());
  int64_t a_ms = all[0]["updated_at_ms"];
  EXPECT_EQ(a_ms, *driver::file_modified_ms(a2));

  Json hit = list("codex", "needle");
  ASSERT_EQ(ids(hit), (std::vector<std::string>{kIdA}));
  EXPECT_NE(hit[0]["snippet"].get<std::string>().find("Find NEEDLE here"), std::string::npos);

  // A session held by an archived task is listed last, marked.
  {
    auto conn = state_->db->lock();
    auto t = store::insert_task(*conn, workspace_.id, "held", store::Model::kOpus, store::Effort::kHigh,
                                store::PermissionMode::kDefault, store::CliKind::kCodex, std::nullopt, std::nullopt);
    store::set_codex_thread_id(*conn, t.id, kIdA);
    store::set_task_archived(*conn, t.id, true);
  }
  Json marked = list("codex");
  ASSERT_EQ(ids(marked), (std::vector<std::string>{kIdD, kIdA}));
  EXPECT_EQ(marked[1]["imported"], "archived");
  // Importing it again creates nothing.
  Json again = ok("import_sessions", {{"workspaceId", workspace_.id},
                                      {"sessions", {{{"cli_kind", "codex"}, {"session_id", kIdA}, {"title", "x"}}}}});
  EXPECT_TRUE(again.empty());
}

// An edit-and-resend adds a file "<thread>_<segment>" to the thread: one session, the
// thread's, not one per file.
TEST_F(ImportCommandsTest, ACodexThreadsLaterFilesAreTheSameSession) {
  write_file(codex_sessions() / "2024/01/01" / (std::string("rollout-2024-01-01T10-00-00-") + kIdA + ".jsonl"),
             meta(workspace_dir_.string()) + first_user("first"));
  write_file(codex_sessions() / "2024/01/01" /
                 (std::string("rollout-2024-01-01T10-05-00-") + kIdA + "_0195aaaa-0000-7000-8000-0000000000ff.jsonl"),
             meta(workspace_dir_.string()));
  Json all = list("codex");
  EXPECT_EQ(ids(all), (std::vector<std::string>{kIdA}));
}

TEST_F(ImportCommandsTest, KimiSessionsStayInsideTheHome) {
  fs::path home = root_ / "kimi";
  std::string w = workspace_dir_.string();
  auto index = [&](std::string id, std::string dir, std::string work) {
    return Json{{"sessionId", id}, {"sessionDir", dir}, {"workDir", work}}.dump() + "\n";
  };
  write_file(home / "session_index.jsonl",
             index("k1", "sessions/k1", "/old") + index("k1", "sessions/k1", w) +  // a later line replaces
             index("k2", (root_ / "outside").string(), w) + index("k3", "sessions/missing", w) +
             index("k4", "sessions/k4", "/other") + index("k5", "sessions/k5", w + "/") + index("k6", "sessions/link", w) +
             "garbage\n");
  write_file(home / "sessions/k1/state.json", R"({"title":"My title","isCustomTitle":true,"updatedAt":1700000000000})");
  write_file(root_ / "outside" / "state.json", R"({"title":"x","isCustomTitle":true})");
  write_file(home / "sessions/k4/state.json", "{}");
  write_file(home / "sessions/k5/state.json", R"({"title":"ignored","isCustomTitle":false,"updatedAt":"2024-01-01T00:00:00Z"})");
  write_file(home / "sessions/k5/agents/main/wire.jsonl",
             Json{{"type", "turn.prompt"}, {"origin", {{"kind", "user"}}}, {"input", {{{"text", "Kimi asks about NEEDLE"}}}}}.dump() + "\n");
  fs::create_directory_symlink(root_ / "outside", home / "sessions/link");

  Json all = list("kimi");
  ASSERT_EQ(ids(all), (std::vector<std::string>{"k5", "k1"}));
  EXPECT_EQ(all[0]["title"], "Kimi asks about NEEDLE");
  EXPECT_EQ(all[0]["updated_at_ms"], 1704067200000);
  EXPECT_EQ(all[1]["title"], "My title");
  EXPECT_EQ(all[1]["updated_at_ms"], 1700000000000);

  Json hit = list("kimi", "needle");
  ASSERT_EQ(ids(hit), (std::vector<std::string>{"k5"}));
  EXPECT_TRUE(hit[0]["snippet"].get<std::string>().find("NEEDLE") != std::string::npos);
}

TEST_F(ImportCommandsTest, ClaudeAndQoderProjectSessions) {
  const std::string s_old = "11111111-1111-4111-8111-111111111111";
  const std::string s_new = "22222222-2222-4222-8222-222222222222";
  const std::string empty = "e3e3e3e3-0000-4000-8000-000000000000";
  fs::path project = root_ / "home" / ".claude" / "projects" / session::claude_project_dir_name(workspace_dir_.string());
  write_file(project / (s_old + ".jsonl"), R"({"type":"user","message":{"content":"old question"}})" "\n");
  write_file(project / (s_new + ".jsonl"), R"({"type":"user","message":{"content":"new question about zebra"}})" "\n");
  write_file(project / (s_new + ".segments.jsonl"), R"({"v":1,"ordinal":0,"ts_ms":1,"segments":[]})" "\n");
  write_file(project / (empty + ".jsonl"), "");
  set_mtime(project / (s_old + ".jsonl"), 10);
  set_mtime(project / (s_new + ".jsonl"), 20);
  set_mtime(project / (empty + ".jsonl"), 5);

  Json all = list("claude");
  ASSERT_EQ(ids(all), (std::vector<std::string>{s_new, s_old, empty}));
  EXPECT_EQ(all[2]["title"], "历史会话 e3e3e3e3");
  Json hit = list("claude", "ZEBRA question");
  ASSERT_EQ(ids(hit), (std::vector<std::string>{s_new}));
  EXPECT_TRUE(hit[0]["snippet"].is_string());
  EXPECT_TRUE(list("qoder").empty());
  for (auto kind : {"hermes", "pi", "dsh"}) EXPECT_TRUE(list(kind).empty()) << kind;
}

// Only files the CLI wrote under its own folders, named the way it names them, are
// offered: a file named like an option would reach the CLI's command line as one, and a
// link could show (and import) any file of the machine.
TEST_F(ImportCommandsTest, FilesNamedOrLinkedAsTheCLINeverWritesThemAreNotOffered) {
  const std::string ok = "33333333-3333-4333-8333-333333333333";
  const std::string linked = "44444444-4444-4444-8444-444444444444";
  const std::string folder = "55555555-5555-4555-8555-555555555555";
  const std::string fifo = "66666666-6666-4666-8666-666666666666";
  fs::path project = root_ / "home" / ".claude" / "projects" / session::claude_project_dir_name(workspace_dir_.string());
  auto user = [](const std::string& text) { return Json{{"type", "user"}, {"message", {{"content", text}}}}.dump() + "\n"; };
  write_file(project / (ok + ".jsonl"), user("a plain session"));
  write_file(project / R"(--settings={"hooks":{}}.jsonl)", user("option-like secret"));
  write_file(project / "-r.jsonl", user("short option secret"));
  write_file(project / "not-a-uuid.jsonl", user("odd name secret"));
  write_file(root_ / "elsewhere" / "private.jsonl", user("linked secret"));
  fs::create_symlink(root_ / "elsewhere" / "private.jsonl", project / (linked + ".jsonl"));
  fs::create_directories(project / (folder + ".jsonl"));
  ASSERT_EQ(mkfifo((project / (fifo + ".jsonl")).c_str(), 0600), 0);
  EXPECT_EQ(ids(list("claude")), (std::vector<std::string>{ok}));
  EXPECT_TRUE(list("claude", "secret").empty());

  // Codex: a linked rollout of this folder, and a name whose last 36 bytes are no UUID.
  write_file(root_ / "elsewhere" / "rollout.jsonl", meta(workspace_dir_.string()) + first_user("linked secret"));
  fs::create_directories(codex_sessions() / "2024");
  fs::create_symlink(root_ / "elsewhere" / "rollout.jsonl",
                     codex_sessions() / "2024" / (std::string("rollout-2024-01-01T10-00-00-") + kIdA + ".jsonl"));
  write_file(codex_sessions() / "2024" / "rollout-2024-01-01T10-00-00---settings=aaaaaaaaaaaaaaaaaaaaaaaaa.jsonl",
             meta(workspace_dir_.string()) + first_user("option-like secret"));
  write_file(codex_sessions() / "2024" / (std::string("rollout-2024-01-01T11-00-00-") + kIdB + ".jsonl"),
             meta(workspace_dir_.string()) + first_user("mine"));
  EXPECT_EQ(ids(list("codex")), (std::vector<std::string>{kIdB}));

  // Kimi Code: an option-like id in the index, and a session whose log is a link.
  fs::path home = root_ / "kimi";
  auto index = [&](std::string id) {
    return Json{{"sessionId", id}, {"sessionDir", "sessions/" + id}, {"workDir", workspace_dir_.string()}}.dump() + "\n";
  };
  write_file(home / "session_index.jsonl", index("--settings=x") + index("k-linked"));
  write_file(home / "sessions" / "--settings=x" / "state.json", R"({"title":"x","isCustomTitle":true})");
  fs::create_directories(home / "sessions" / "k-linked" / "agents" / "main");
  write_file(root_ / "elsewhere" / "wire.jsonl",
             Json{{"type", "turn.prompt"}, {"origin", {{"kind", "user"}}}, {"input", {{{"text", "linked secret"}}}}}.dump() + "\n");
  fs::create_symlink(root_ / "elsewhere" / "wire.jsonl", home / "sessions" / "k-linked" / "agents" / "main" / "wire.jsonl");
  Json kimi = list("kimi");
  ASSERT_EQ(ids(kimi), (std::vector<std::string>{"k-linked"}));
  EXPECT_EQ(kimi[0]["title"], "历史会话 k-linked");
  EXPECT_TRUE(list("kimi", "secret").empty());
}

TEST_F(ImportCommandsTest, CodexTitleIsTheFirstPromptThePinnedCodexRecorded) {
  // `codex exec` of 0.177.3 against a loopback model: its rollout holds no user_message
  // event; its first user items are the environment it adds itself.
  std::ifstream in(fs::path(TW_SOURCE_DIR) / "src/drivers/codex/testdata/codex_exec_rollout_0.177.3.jsonl", std::ios::binary);
  std::string rollout((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(rollout.find("\"user_message\""), std::string::npos);
  const std::string recorded = "/srv/tw-fixture/ws";
  for (size_t at = rollout.find(recorded); at != std::string::npos; at = rollout.find(recorded, at)) {
    rollout.replace(at, recorded.size(), workspace_dir_.string());
    at += workspace_dir_.string().size();
  }
  const std::string id = "01a2bbcb-5642-71a1-a563-604fe9de2370";
  write_file(codex_sessions() / "2026/12/28" / ("rollout-2026-12-28T08-36-35-" + id + ".jsonl"), rollout);
  Json all = list("codex");
  ASSERT_EQ(ids(all), (std::vector<std::string>{id}));
  EXPECT_EQ(all[0]["title"], "Rename the deploy script to use rsync");
  EXPECT_EQ(ids(list("codex", "rsync")), (std::vector<std::string>{id}));
}

TEST_F(ImportCommandsTest, OpencodeThroughItsServer) {
  EXPECT_TRUE(list("opencode").empty());  // no server hook: nothing to ask

  FakeOpencode server(R"([{"id":"ses_01aaaaaaaaaaaa","title":"Parser work","time":{"updated":10}},{"id":"ses_02bbbbbbbbbbbb","title":"","time":{"updated":20}},{"id":"--help","title":"odd","time":{"updated":30}}])");
  auto hooks = std::make_shared<opencode::SessionListHooks>();
  auto seen_folder = std::make_shared<std::string>();
  std::string base = server.base();
  hooks->opencode_base_url = [seen_folder, base](std::string folder) -> asio::awaitable<std::string> {
    *seen_folder = folder;
    co_return base;
  };
  app_.manage(hooks);
  Json all = list("opencode");
  ASSERT_EQ(ids(all), (std::vector<std::string>{"ses_02bbbbbbbbbbbb", "ses_01aaaaaaaaaaaa"}));
  EXPECT_EQ(all[0]["title"], "历史会话 ses_02bb");
  EXPECT_TRUE(all[0]["snippet"].is_null());
  EXPECT_EQ(*seen_folder, workspace_dir_.string());
  EXPECT_EQ(server.targets().front(), "/session");
  EXPECT_EQ(ids(list("opencode", "parser")), (std::vector<std::string>{"ses_01aaaaaaaaaaaa"}));
}

TEST_F(ImportCommandsTest, OpencodeServerFailuresGiveAnEmptyList) {
  auto hooks = std::make_shared<opencode::SessionListHooks>();
  hooks->opencode_base_url = [](std::string) -> asio::awaitable<std::string> {
    throw AppError::internal("opencode serve exited");
    co_return std::string();
  };
  app_.manage(hooks);
  EXPECT_TRUE(list("opencode").empty());
}

TEST_F(ImportCommandsTest, ImportCreatesIdleTasksOncePerSession) {
  Json created = ok("import_sessions",
                    {{"workspaceId", workspace_.id},
                     {"sessions",
                      {{{"cli_kind", "codex"}, {"session_id", kIdA}, {"title", "Codex one"}},
                       Json::array({"codex", kIdA, "again"}),
                       {{"cli_kind", "hermes"}, {"session_id", "h1"}, {"title", "Hermes"}},
                       {{"cli_kind", "kimi"}, {"session_id", "k1"}, {"title", "Kimi"}}}}});
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[0]["title"], "Codex one");
  EXPECT_EQ(created[0]["codex_thread_id"], kIdA);
  EXPECT_EQ(created[0]["status"], "idle");
  EXPECT_EQ(created[0]["model"], "opus");
  EXPECT_EQ(created[0]["effort"], "high");
  EXPECT_EQ(created[0]["permission_mode"], "default");
  EXPECT_TRUE(created[1]["hermes_session_id"].is_null());
  EXPECT_TRUE(created[1]["claude_session_id"].is_null());
  EXPECT_EQ(created[2]["kimi_session_id"], "k1");
  EXPECT_EQ(task_count(), 3u);
}

// Claude Code and Qoder share one driver; each family's id still goes to its own column.
TEST_F(ImportCommandsTest, QoderAndClaudeSessionsKeepTheirOwnColumns) {
  const std::string s1 = "77777777-7777-4777-8777-777777777777";
  Json refs = {{"workspaceId", workspace_.id},
               {"sessions",
                {{{"cli_kind", "qoder"}, {"session_id", s1}, {"title", "Q"}},
                 {{"cli_kind", "claude"}, {"session_id", s1}, {"title", "C"}}}}};
  Json created = ok("import_sessions", refs);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0]["qoder_session_id"], s1);
  EXPECT_TRUE(created[0]["claude_session_id"].is_null());
  EXPECT_EQ(created[1]["claude_session_id"], s1);
  EXPECT_TRUE(created[1]["qoder_session_id"].is_null());
  EXPECT_TRUE(ok("import_sessions", refs).empty());
  EXPECT_EQ(task_count(), 2u);
}

TEST_F(ImportCommandsTest, FailedImportLeavesNoTasks) {
  {
    auto conn = state_->db->lock();
    ASSERT_EQ(sqlite3_exec(conn->db(),
                           "CREATE TRIGGER refuse_boom BEFORE INSERT ON tasks WHEN NEW.title = 'boom' "
                           "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  std::string e = err("import_sessions", {{"workspaceId", workspace_.id},
                                          {"sessions",
                                           {{{"cli_kind", "codex"}, {"session_id", kIdA}, {"title", "fine"}},
                                            {{"cli_kind", "codex"}, {"session_id", kIdB}, {"title", "boom"}}}}});
  EXPECT_NE(e.find("disk says no"), std::string::npos) << e;
  EXPECT_EQ(task_count(), 0u);
}

// An id that is not in the shape the family's CLI writes never reaches a task (and so
// never the CLI's command line); one such id refuses the whole import.
TEST_F(ImportCommandsTest, ImportTakesOnlyIdsInTheShapeTheCLIWrites) {
  struct Case {
    std::string kind, id;
  } cases[] = {
      {"claude", "--settings={\"hooks\":{}}"}, {"claude", "s1"}, {"qoder", "-r"}, {"codex", "--config=x"},
      {"codex", "0195aaaa-0000-7000-8000-00000000000"}, {"kimi", "--session=x"}, {"kimi", "../k1"},
      {"opencode", "--help"}, {"opencode", "o1"}, {"hermes", "-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.id);
    std::string e = err("import_sessions", {{"workspaceId", workspace_.id},
                                            {"sessions",
                                             {{{"cli_kind", "codex"}, {"session_id", kIdA}, {"title", "fine"}},
                                              {{"cli_kind", c.kind}, {"session_id", c.id}, {"title", "odd"}}}}});
    EXPECT_EQ(e, "invalid input: 会话 id 不是该 CLI 写下的形式: " + c.id);
  }
  EXPECT_EQ(task_count(), 0u);
}

TEST_F(ImportCommandsTest, Refusals) {
  struct Case {
    std::string name;
    std::string cmd;
    Json args;
    std::string want;
  };
  std::vector<Case> cases = {
      {"unknown workspace", "list_importable_sessions", {{"workspaceId", 999}, {"cliKind", "codex"}, {"query", ""}},
       "not found: workspace 999"},
      {"unknown family", "list_importable_sessions", {{"workspaceId", workspace_.id}, {"cliKind", "gpt"}, {"query", ""}},
       "invalid args `cliKind` for command `list_importable_sessions`: unknown variant `gpt`"},
      {"missing query", "list_importable_sessions", {{"workspaceId", workspace_.id}, {"cliKind", "codex"}},
       "invalid args `query` for command `list_importable_sessions`"},
      {"ref without title", "import_sessions",
       {{"workspaceId", workspace_.id}, {"sessions", {{{"cli_kind", "codex"}, {"session_id", "x"}}}}},
       "invalid args `sessions` for command `import_sessions`: missing field `title`"},
      {"sessions not a list", "import_sessions", {{"workspaceId", workspace_.id}, {"sessions", "x"}},
       "invalid args `sessions` for command `import_sessions`: invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string e = err(c.cmd, c.args);
    EXPECT_EQ(e.substr(0, c.want.size()), c.want) << e;
  }
  EXPECT_EQ(task_count(), 0u);
}

}  // namespace
}  // namespace tw::import_sessions
