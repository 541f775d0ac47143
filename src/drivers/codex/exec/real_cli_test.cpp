// The driver against the real Codex CLI (tests/peers, pinned in its package.json),
// offline: the app-server talks to a loopback fake of the Responses API that the test
// starts, and every other address it tries goes through a proxy that is that same fake.
// Its home and working folder sit outside the system temporary folder, where Codex
// would not install the helper its sandbox needs.
#include <fstream>

#include "drivers/codex/exec/test_fixture.h"
#include "drivers/codex/history.h"
#include "support/fake_model.h"

namespace tw::codex {
namespace {

const fs::path kPeers = testkit::peers_dir();

class RealCodexTest : public testing::CodexDriverTest {
 protected:
  void SetUp() override {
    cli_ = kPeers / "node_modules" / ".bin" / "codex";
    if (!fs::exists(cli_)) GTEST_SKIP() << "tests/peers/node_modules is missing (run scripts/setup): " << cli_;
    CodexDriverTest::SetUp();
    outside_ = fs::path(TW_BINARY_DIR) / ("codex-real-" + std::to_string(::getpid()));
    fs::remove_all(outside_);
    fs::create_directories(outside_ / "home");
    fs::create_directories(outside_ / "ws");
    std::ofstream(outside_ / "ws" / "notes.txt") << "line one\nline two\nline three\n";
    server_.emplace(root_ / "api.log", "fake_responses.py");
    port_ = server_->port();
    {
      auto c = store_.lock();
      store::set_cli_path(*c, store::CliKind::kCodex, cli_.string());
    }
    auto s = services();
    services_env_ = [this] {
      auto env = platform::Environment::current();
      env.set("HOME", (outside_ / "home").string());
      env.set("CODEX_HOME", (outside_ / "home").string());
      return env;
    };
    s.base_env = services_env_;
    driver_ = CodexDriver::create(std::move(s));
  }

  void TearDown() override {
    CodexDriverTest::TearDown();
    server_.reset();
    if (!outside_.empty()) fs::remove_all(outside_);
  }

  // A direct launch at the fake, with the catalog a direct launch writes.
  CodexSendTurn real_turn(const std::string& text) {
    store::ModelProvider p;
    p.id = "fake";
    p.name = "Fake";
    p.responses_base_url = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
    p.api_key = "sk-fake";
    p.models = {"fake-model"};
    p.enabled = true;
    CodexTaskSettings settings;
    settings.codex_provider_id = "fake";
    settings.codex_provider_model = "fake-model";
    CodexSendTurn t = turn(text);
    t.launch = resolve_codex_launch(settings, {p}, std::nullopt, {});
    auto catalog = write_codex_direct_catalog(outside_, {p});
    EXPECT_TRUE(catalog.has_value());
    if (catalog) t.launch.model_catalog_json = catalog->string();
    // Every command and patch asks first.
    t.launch.approval_policy = "untrusted";
    t.proxy = ProxySettings{"http://127.0.0.1:" + std::to_string(port_), std::nullopt};
    t.cwd = (outside_ / "ws").string();
    t.segments = {session::seg::Text{text}};
    t.thread_id = task().codex_thread_id;
    return t;
  }

  std::optional<Json> event_where(const std::function<bool(const Json&)>& pred) {
    for (auto& e : task_events()) {
      if (pred(e)) return e;
    }
    return std::nullopt;
  }

  size_t count_kind(const std::string& kind) {
    size_t n = 0;
    for (auto& e : task_events()) n += e["kind"] == kind;
    return n;
  }

  fs::path cli_, outside_;
  std::function<platform::Environment()> services_env_;
  std::optional<testkit::FakeModel> server_;
  int port_ = 0;
};

TEST_F(RealCodexTest, TurnsApprovalsAndInterruptOnOneServer) {
  using testkit::eventually;
  const auto limit = std::chrono::seconds(60);
  // A streamed turn.
  run(driver_->codex_send_turn(real_turn("hello there")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }, limit)) << testkit::read_file(root_ / "api.log");
  EXPECT_EQ(statuses().back(), "idle");
  ASSERT_TRUE(task().codex_thread_id.has_value());
  EXPECT_TRUE(event_where([](const Json& e) { return e["kind"] == "assistant_text" && e["text"] == "Hello from "; }));
  EXPECT_TRUE(event_where([](const Json& e) { return e["kind"] == "usage"; }));
  pid_t server = pid();

  // A command: asked, allowed, run.
  run(driver_->codex_send_turn(real_turn("RUN_TOOL please")));
  ASSERT_TRUE(eventually([&] { return count_kind("permission_request") == 1; }, limit));
  auto ask = event_where([](const Json& e) { return e["kind"] == "permission_request"; });
  EXPECT_EQ((*ask)["tool_name"], "shell");
  EXPECT_NE((*ask)["input"]["command"].get<std::string>().find("touch tw-tool-marker"), std::string::npos);
  EXPECT_TRUE(run(driver_->answer_approval(task_, (*ask)["request_id"], "allow")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }, limit));
  // Codex may hand a command that has not finished within its wait back to the model and
  // let it run on, so on a loaded machine the marker can land just after the turn ends.
  EXPECT_TRUE(eventually([&] { return fs::exists(outside_ / "ws" / "tw-tool-marker"); }, std::chrono::seconds(20)));
  EXPECT_EQ(pid(), server);  // the same server: no second handshake

  // A patch: asked, denied, not applied.
  run(driver_->codex_send_turn(real_turn("PATCH it")));
  ASSERT_TRUE(eventually([&] { return count_kind("permission_request") == 2; }, limit));
  std::optional<Json> patch_ask;
  for (auto& e : task_events()) {
    if (e["kind"] == "permission_request") patch_ask = e;
  }
  EXPECT_EQ((*patch_ask)["tool_name"], "apply_patch");
  EXPECT_TRUE(run(driver_->answer_approval(task_, (*patch_ask)["request_id"], "deny")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 3; }, limit));
  EXPECT_FALSE(fs::exists(outside_ / "ws" / "tw-added.txt"));
  EXPECT_EQ(testkit::read_file(outside_ / "ws" / "notes.txt"), "line one\nline two\nline three\n");

  // A long turn, interrupted.
  run(driver_->codex_send_turn(real_turn("SLOW please")));
  ASSERT_TRUE(eventually([&] { return event_where([](const Json& e) { return e["kind"] == "assistant_text" && e["text"] == "tick "; }).has_value(); }, limit));
  auto started = std::chrono::steady_clock::now();
  run(driver_->codex_interrupt(task_));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 4; }, limit));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(pid(), server);

  // This CLI has no "thread/rollback": a fork through the last turn, and one before it
  // (through "lastTurnId"), are made on a short-lived server; each new thread is recorded
  // in Codex's session store next to its source.
  std::string source = *task().codex_thread_id;
  TransientOptions o;
  o.app = app_.get();
  o.store = store_;
  o.base_env = services_env_;
  o.launch = real_turn("unused").launch;
  o.cwd = (outside_ / "ws").string();
  std::string forked = run(codex_fork_thread_transient(o, source, 3));
  EXPECT_FALSE(forked.empty());
  EXPECT_NE(forked, source);
  std::vector<fs::path> sessions = {outside_ / "home" / "sessions"};
  EXPECT_EQ(session::list_codex_rollout_files_in(sessions, source).size(), 1u);
  EXPECT_EQ(session::list_codex_rollout_files_in(sessions, forked).size(), 1u);
  std::string early = run(codex_fork_thread_transient(o, source, 0));
  ASSERT_EQ(session::list_codex_rollout_files_in(sessions, early).size(), 1u);
  run(driver_->stop_codex_process(task_));
  // Edit-and-resend's rollback (with the live server stopped) goes through "thread/revert".
  run(codex_rollback_thread_transient(o, source, 1));
  // The reverted thread resumes and takes the next turn.
  run(driver_->codex_send_turn(real_turn("after the revert")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 5; }, limit));
  auto log = testkit::read_file(root_ / "api.log");
  auto last_request = log.substr(log.rfind("{\"path\""));
  EXPECT_NE(last_request.find("after the revert"), std::string::npos) << last_request;
}

}  // namespace
}  // namespace tw::codex
