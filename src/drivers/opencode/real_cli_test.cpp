// The pinned OpenCode CLI (tests/peers, opencode-ai) started by the pool, on a loopback
// fake Chat Completions provider (tests/peers/fake_openai_chat.py).
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <set>

#include "base/http/http.h"
#include "drivers/opencode/test_fixture.h"
#include "store/tasks.h"
#include "support/fake_model.h"

namespace tw::opencode {
namespace {

const char* kRealOpencode = TW_PEERS_DIR "/node_modules/opencode-ai/bin/opencode.exe";

struct RealCli {
  TempDir home{"tw-oc-real-home"};
  fs::path chat_log = home / "chat.log";
  testkit::FakeModel chat{chat_log, fs::path(TW_PEERS_DIR) / "fake_openai_chat.py"};
  std::unique_ptr<DriverFixture> f;
  ModelChoice model{"", "fake-model", std::nullopt};
  ProxyEnv proxy;

  RealCli() {
    std::map<std::string, std::string> env = {
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_STATE_HOME", (home / "state").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
        {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
        {"HTTP_PROXY", chat.url()},
        {"HTTPS_PROXY", chat.url()},
        {"NO_PROXY", "127.0.0.1,localhost"},
    };
    // The real binary is large; on a busy machine it takes a while before it answers.
    f = std::make_unique<DriverFixture>(std::chrono::seconds(120), kRealOpencode, env, std::chrono::seconds(90));
    {
      auto c = f->state->db->lock();
      auto p = store::create_model_provider(*c, "Fake");
      store::ModelProviderEdit edit{.id = p.id, .name = "Fake", .openai_base_url = chat.url() + "/v1",
                                    .api_key = "sk-fake", .models = {"fake-model"}};
      store::update_model_provider(*c, edit);
      store::set_model_provider_enabled(*c, p.id, true);
      model.provider_id = p.id;
    }
    // Anything that tries to leave the machine arrives at the fake and is refused.
    proxy.url = chat.url();
  }
  std::vector<testkit::Json> chat_requests() { return testkit::read_jsonl(chat_log); }
};

bool real_cli_present() { return fs::exists(kRealOpencode); }

TEST(OpencodeRealCli, PlainTurnAndPermissionsAllowedOnceAndDenied) {
  if (!real_cli_present()) GTEST_SKIP() << "opencode-ai is not installed in tests/peers";
  RealCli r;
  ASSERT_GT(r.chat.port(), 0);
  auto& f = *r.f;
  int64_t id = f.task(std::string("ask"));
  f.turn(id, "Say hello", r.model, r.proxy).get();
  std::string text;
  for (const auto& e : f.of(id)) {
    if (e["kind"] == "assistant_text") text += e["text"].get<std::string>();
  }
  EXPECT_EQ(text, "Hello from the fake model.");
  EXPECT_EQ(f.kinds(id).front(), "init");
  EXPECT_EQ(f.of(id).back()["is_error"], false);
  EXPECT_EQ(f.statuses(id).back(), "idle");

  // The server demands its password on every route, the event stream included.
  auto endpoint = f.pool->running_server(f.ws.string());
  ASSERT_TRUE(endpoint);
  for (const char* route : {"/doc", "/event", "/session"}) {
    SCOPED_TRACE(route);
    http::Request bare;
    bare.url = endpoint->base_url + route;
    bare.total_timeout = std::chrono::seconds(5);
    auto answer = asio::co_spawn(
                      f.io,
                      [&]() -> asio::awaitable<long> {
                        http::Client client(co_await asio::this_coro::executor);
                        http::Response res = co_await client.send(bare);
                        co_return res.status;
                      },
                      asio::use_future)
                      .get();
    EXPECT_EQ(answer, 401);
  }

  struct Case {
    const char* name;
    bool allow;
    bool tool_error;
  } cases[] = {{"allowed once", true, false}, {"denied", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.sink.clear();
    auto done = f.turn(id, "RUN_SHELL now", r.model, r.proxy);
    ASSERT_TRUE(f.sink.wait_kind(id, "permission_request", 1, std::chrono::seconds(60)));
    std::string request_id;
    for (const auto& e : f.of(id)) {
      if (e["kind"] == "permission_request") {
        request_id = e["request_id"];
        EXPECT_EQ(e["tool_name"], "bash");
      }
    }
    asio::co_spawn(f.io, f.driver->reply_permission(id, f.ws.string(), request_id, c.allow), asio::use_future).get();
    done.get();
    bool saw = false;
    for (const auto& e : f.of(id)) {
      if (e["kind"] == "tool_result") {
        saw = true;
        EXPECT_EQ(e["is_error"], c.tool_error);
        if (!c.tool_error) {
          EXPECT_EQ(e["content"], "tw-oc-ok\n");
        }
      }
    }
    EXPECT_TRUE(saw);
  }
  // The managed configuration's provider and key reached the model API.
  bool keyed = false;
  for (const auto& l : r.chat_requests()) keyed |= l.value("auth", "") == "Bearer sk-fake";
  EXPECT_TRUE(keyed);
}

TEST(OpencodeRealCli, TwoTasksInOneFolderAndAStopWhileTheOtherRuns) {
  if (!real_cli_present()) GTEST_SKIP() << "opencode-ai is not installed in tests/peers";
  RealCli r;
  auto& f = *r.f;
  int64_t a = f.task(), b = f.task();
  // a's model call stalls; b runs a whole turn meanwhile on the same server.
  auto stalled = f.turn(a, "STALL please", r.model, r.proxy);
  ASSERT_TRUE(testkit::eventually([&] { return f.load(a).opencode_session_id.has_value() && f.driver->turn_running(a); },
                                  std::chrono::seconds(60)));
  ASSERT_TRUE(testkit::eventually([&] {
    for (const auto& l : r.chat_requests()) {
      if (l.value("last_user", "").find("STALL") != std::string::npos && l.value("tools", 0) > 0) return true;
    }
    return false;
  }, std::chrono::seconds(60)));
  f.turn(b, "Say hello", r.model, r.proxy).get();
  EXPECT_EQ(f.of(b).back()["kind"], "result");
  EXPECT_TRUE(f.driver->turn_running(a));
  EXPECT_NE(f.load(a).opencode_session_id, f.load(b).opencode_session_id);
  for (const auto& e : f.of(a)) EXPECT_NE(e.value("text", ""), "Hello from the fake model.") << "b's text in a";

  asio::co_spawn(f.io, f.driver->abort_opencode_session(a, f.ws.string()), asio::use_future).get();
  ASSERT_EQ(stalled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stalled.get();
  EXPECT_EQ(f.of(a).back()["kind"], "result");
  EXPECT_EQ(f.of(a).back()["is_error"], false) << "an aborted message ends quietly";
  EXPECT_EQ(f.pool->size(), 1u);
}

// Two turns in the workspace folder, the session moved into a real git worktree by the
// real `opencode export` and `import`, a third turn there that continues the session;
// then fork, revert and the session list on the worktree's server.
TEST(OpencodeRealCli, SessionMovesIntoAWorktreeForksRevertsAndLists) {
  if (!real_cli_present()) GTEST_SKIP() << "opencode-ai is not installed in tests/peers";
  RealCli r;
  auto& f = *r.f;
  testkit::init_repo(f.ws, "README.md", "x\n");
  fs::path wt = f.tmp / "wt";
  testkit::git(f.ws, {"worktree", "add", "-q", "-b", "feature", wt.string()});

  int64_t id = f.task();
  f.turn(id, "Say hello", r.model, r.proxy).get();
  f.turn(id, "Second turn", r.model, r.proxy).get();
  auto session = f.load(id).opencode_session_id;
  ASSERT_TRUE(session);

  asio::thread_pool blocking(2);
  MigrationContext ctx{f.driver, *f.state->db, f.tmp / "data", blocking.get_executor(), std::chrono::seconds(60)};
  store::Task moved = asio::co_spawn(f.io, migrate_opencode_session_inner(ctx, id, wt.string()), asio::use_future).get();
  EXPECT_EQ(moved.worktree_path, wt.string());
  EXPECT_EQ(moved.worktree_branch, "feature");
  EXPECT_EQ(moved.opencode_session_id, session);
  EXPECT_TRUE(fs::is_empty(f.tmp / "data/opencode/migrate"));

  f.turn(id, "Third turn", r.model, r.proxy, wt).get();
  EXPECT_EQ(f.of(id).back()["is_error"], false);
  bool continued = false;
  for (const auto& l : r.chat_requests()) {
    if (l.value("last_user", "") != "Third turn" || l.value("tools", 0) == 0) continue;
    std::vector<std::string> all = l["all_user"];
    continued = all == std::vector<std::string>{"Say hello", "Second turn", "Third turn"};
  }
  EXPECT_TRUE(continued) << "the model sees the earlier turns after the move";

  auto endpoint = f.pool->running_server(wt.string());
  ASSERT_TRUE(endpoint);
  auto call = [&](auto body) { return asio::co_spawn(f.io, body(), asio::use_future).get(); };
  auto user_count = [&](const std::string& sid) {
    return call([&]() -> asio::awaitable<size_t> {
      OpencodeClient client(co_await asio::this_coro::executor, *endpoint);
      auto messages = co_await client.session_messages(sid);
      size_t n = 0;
      for (const auto& e : opencode_history_from_messages(messages)) n += std::holds_alternative<session::hist::User>(e);
      co_return n;
    });
  };
  EXPECT_EQ(user_count(*session), 3u);

  // Fork at turn 0: the copy holds the first turn only.
  std::string forked = call([&]() -> asio::awaitable<std::string> {
    OpencodeClient client(co_await asio::this_coro::executor, *endpoint);
    auto messages = co_await client.session_messages(*session);
    std::optional<std::string> directory = wt.string();
    co_return co_await client.fork_session(*session, directory, opencode_nth_user_message_id(messages, 1));
  });
  EXPECT_NE(forked, *session);
  EXPECT_EQ(user_count(forked), 1u);

  // Edit and resend message 1: the session goes back to before it.
  call([&]() -> asio::awaitable<void> {
    OpencodeClient client(co_await asio::this_coro::executor, *endpoint);
    auto messages = co_await client.session_messages(*session);
    auto target = opencode_nth_user_message_id(messages, 1);
    EXPECT_TRUE(target);
    if (target) co_await client.revert_session(*session, *target);
  });
  f.turn(id, "After the edit", r.model, r.proxy, wt).get();
  bool reverted = false;
  for (const auto& l : r.chat_requests()) {
    if (l.value("last_user", "") != "After the edit" || l.value("tools", 0) == 0) continue;
    std::vector<std::string> all = l["all_user"];
    reverted = all == std::vector<std::string>{"Say hello", "After the edit"};
  }
  EXPECT_TRUE(reverted) << "the model no longer sees the reverted turns";

  // The session list of the worktree's server names both sessions.
  auto listed = call([&]() -> asio::awaitable<std::vector<nlohmann::json>> {
    OpencodeClient client(co_await asio::this_coro::executor, *endpoint);
    co_return co_await client.list_sessions();
  });
  std::set<std::string> ids;
  for (const auto& s : listed) ids.insert(s.value("id", ""));
  EXPECT_TRUE(ids.count(*session));
  EXPECT_TRUE(ids.count(forked));
}

}  // namespace
}  // namespace tw::opencode
