// The real Codex CLI (tests/peers, pinned) through the relay: the app-server is launched
// the way a task of a Chat-Completions-only provider is launched, talks Responses to the
// relay, and the relay talks Chat Completions to a loopback fake provider that checks the
// shapes it receives. A streamed text turn, a shell call with its approval, and an
// upstream failure that ends the turn.
#include <fstream>

#include "drivers/codex/exec/test_fixture.h"
#include "support/fake_model.h"

namespace tw::codex {
namespace {

const fs::path kPeers = testkit::peers_dir();

class RealCodexRelayTest : public testing::CodexDriverTest {
 protected:
  void SetUp() override {
    cli_ = kPeers / "node_modules" / ".bin" / "codex";
    if (!fs::exists(cli_))
      GTEST_SKIP() << "tests/peers/node_modules is missing (run scripts/setup): " << cli_;
    CodexDriverTest::SetUp();
    // Outside the system temporary folder, where Codex would not install its sandbox helper.
    outside_ = fs::path(TW_BINARY_DIR) / ("codex-relay-real-" + std::to_string(::getpid()));
    fs::remove_all(outside_);
    fs::create_directories(outside_ / "home");
    fs::create_directories(outside_ / "ws");
    fake_.emplace(root_ / "chat.log", "fake_openai_chat.py", std::map<std::string, std::string>{{"FAKE_CHAT_STRICT", "1"}});
    fake_port_ = fake_->port();
    {
      auto c = store_.lock();
      store::set_cli_path(*c, store::CliKind::kCodex, cli_.string());
      store::ModelProvider p = store::create_model_provider(*c, "Chat only");
      store::ModelProviderEdit e;
      e.id = p.id;
      e.name = p.name;
      e.openai_base_url = "http://127.0.0.1:" + std::to_string(fake_port_) + "/v1";
      e.api_key = "sk-upstream";
      e.models = {"fake-model"};
      store::update_model_provider(*c, e);
      store::set_model_provider_enabled(*c, p.id, true);
      provider_ = store::load_model_provider(*c, p.id);
    }
    relay_ = RelayServer::start(io_, store_, kRelayPlaceholders, codex_relay_key(), {});
    auto s = services();
    s.data_dir = outside_ / "data";
    s.base_env = [this] {
      auto env = platform::Environment::current();
      env.set("HOME", (outside_ / "home").string());
      env.set("CODEX_HOME", (outside_ / "home").string());
      return env;
    };
    driver_ = CodexDriver::create(std::move(s));
  }

  void TearDown() override {
    CodexDriverTest::TearDown();
    relay_.reset();
    fake_.reset();
    if (!outside_.empty()) fs::remove_all(outside_);
  }

  CodexSendTurn relay_turn(const std::string& text) {
    CodexTaskSettings settings;
    settings.codex_provider_id = provider_.id;
    settings.codex_provider_model = "fake-model";
    CodexSendTurn t = turn(text);
    t.launch = resolve_codex_launch(settings, {provider_}, relay_->port(), relay_->catalog());
    EXPECT_TRUE(t.launch.relay_mode);
    t.launch.approval_policy = "untrusted";
    t.proxy = ProxySettings{"http://127.0.0.1:" + std::to_string(fake_port_), std::nullopt};
    t.cwd = (outside_ / "ws").string();
    t.segments = {session::seg::Text{text}};
    t.thread_id = task().codex_thread_id;
    return t;
  }

  std::optional<Json> last_where(const std::function<bool(const Json&)>& pred) {
    std::optional<Json> out;
    for (auto& e : task_events()) {
      if (pred(e)) out = e;
    }
    return out;
  }

  size_t count_kind(const std::string& kind) {
    size_t n = 0;
    for (auto& e : task_events()) n += e["kind"] == kind;
    return n;
  }

  std::string chat_log() { return testkit::read_file(root_ / "chat.log"); }

  fs::path cli_, outside_;
  std::optional<testkit::FakeModel> fake_;
  int fake_port_ = 0;
  store::ModelProvider provider_;
  std::shared_ptr<RelayServer> relay_;
};

TEST_F(RealCodexRelayTest, TextTurnShellApprovalAndUpstreamFailure) {
  using testkit::eventually;
  const auto limit = std::chrono::seconds(90);
  run(driver_->codex_send_turn(relay_turn("hello there")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }, limit)) << chat_log();
  EXPECT_EQ(statuses().back(), "idle") << chat_log();
  std::string text;
  for (auto& e : task_events()) {
    if (e["kind"] == "assistant_text") text += e["text"].get<std::string>();
  }
  EXPECT_NE(text.find("the fake model."), std::string::npos) << text;
  EXPECT_TRUE(last_where([](const Json& e) { return e["kind"] == "usage"; })) << kinds().size();
  // The placeholder Codex was given reached the provider as its own model, with its key.
  std::vector<Json> requests;
  for (auto& entry : testkit::read_jsonl(root_ / "chat.log")) {
    if (entry.contains("model")) requests.push_back(entry);  // not the refused attempts to leave
  }
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front()["model"], "fake-model");
  EXPECT_EQ(requests.front()["auth"], "Bearer sk-upstream");
  EXPECT_GT(requests.front()["tools"].get<int>(), 0);

  run(driver_->codex_send_turn(relay_turn("RUN_SHELL_MARK please")));
  ASSERT_TRUE(eventually([&] { return count_kind("permission_request") == 1; }, limit))
      << chat_log();
  auto ask = last_where([](const Json& e) { return e["kind"] == "permission_request"; });
  EXPECT_NE(ask->dump().find("touch tw-tool-marker"), std::string::npos) << ask->dump();
  EXPECT_TRUE(run(driver_->answer_approval(task_, (*ask)["request_id"], "allow")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }, limit)) << chat_log();
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_TRUE(fs::exists(outside_ / "ws" / "tw-tool-marker"));
  EXPECT_TRUE(last_where([](const Json& e) {
    return e["kind"] == "assistant_text" &&
           e["text"].get<std::string>().find("Tool finished.") != std::string::npos;
  })) << chat_log();

  // The provider refuses the key: Codex gets the provider's 401 through the relay and the
  // turn ends instead of hanging.
  auto started = std::chrono::steady_clock::now();
  run(driver_->codex_send_turn(relay_turn("UNAUTH please")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 3; }, limit)) << chat_log();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(statuses().back(), "error");
  EXPECT_TRUE(last_where([](const Json& e) {
    return e["kind"] == "result" && e["is_error"] == true;
  })) << Json(kinds()).dump();

  // Every request the provider saw kept the Chat Completions rules.
  EXPECT_EQ(chat_log().find("shape_errors"), std::string::npos) << chat_log();
}

// What the real Codex does with a provider that fails mid-answer or never answers: each
// ends the turn as an error. A silent provider, a page that is no event stream and lines
// that never parse are asked once (Codex does not retry the relay's final failure); a cut
// stream is retried as Codex retries a dropped connection, and still ends as an error,
// never as a successful turn holding the half answer.
TEST_F(RealCodexRelayTest, UnfinishedAnswersEndTheTurnAsErrors) {
  using testkit::eventually;
  RelayOptions options;
  options.silence_timeout = std::chrono::seconds(2);
  relay_ = RelayServer::start(io_, store_, kRelayPlaceholders, codex_relay_key(), options);
  struct Case {
    const char* prompt;
    const char* keyword;
    size_t max_requests;
  };
  const Case cases[] = {
      {"MUTE please", "MUTE", 1},
      {"SILENT please", "SILENT", 1},
      {"GARBAGE please", "GARBAGE", 1},
      {"JUNK_LINES please", "JUNK_LINES", 1},
      {"CUT please", "CUT", 6},
  };
  size_t turns = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto started = std::chrono::steady_clock::now();
    run(driver_->codex_send_turn(relay_turn(c.prompt)));
    ++turns;
    ASSERT_TRUE(eventually([&] { return statuses().size() == turns; }, std::chrono::seconds(90))) << chat_log();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(statuses().back(), "error") << chat_log();
    size_t asked = 0;
    for (auto& entry : testkit::read_jsonl(root_ / "chat.log")) {
      if (entry.value("tools", 0) > 0 && entry.value("last_user", "").find(c.keyword) != std::string::npos) ++asked;
    }
    EXPECT_GE(asked, 1u);
    EXPECT_LE(asked, c.max_requests) << chat_log();
    // The half answer Codex streamed while it arrived does not make the turn a success.
    auto result = last_where([](const Json& e) { return e["kind"] == "result"; });
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["is_error"], true);
  }
}

}  // namespace
}  // namespace tw::codex
