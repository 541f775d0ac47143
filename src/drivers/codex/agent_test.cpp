// The Codex driver as the task commands reach it: through the registry that install()
// fills, with a real store and the recorded window events.
#include <gtest/gtest.h>

#include "drivers/codex/exec/test_fixture.h"
#include "store/task_family_config.h"

namespace tw::codex {
namespace {

using testkit::write_file;
using Json = nlohmann::json;
using store::TaskStatus;

class CodexAgentTest : public testing::CodexDriverTest {
 protected:
  void SetUp() override {
    CodexDriverTest::SetUp();
    state_ = std::make_shared<state::AppState>();
    state_->db = std::make_shared<store::StoreHandle>(store_);
    state_->data_dir = root_ / "data";
    app_->manage(state_);
  }

  // The driver as set-up installs it; `driver_` is ended by the fixture.
  std::shared_ptr<driver::AgentDriver> installed() {
    app_->manage(std::make_shared<session::TaskEventEmitter>(&sink_));
    install(*app_);
    driver_ = app_->try_state<CodexDriver>();
    return driver::find_driver(*app_, store::CliKind::kCodex);
  }

  // The text the window would show for the call's failure; empty when it succeeds.
  std::string failure(asio::awaitable<void> call) {
    try {
      run(std::move(call));
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  void set_status(TaskStatus status) {
    auto c = store_.lock();
    store::set_task_status(*c, task_, status);
  }

  driver::TaskRef ref_{0, store::CliKind::kCodex};
  std::shared_ptr<state::AppState> state_;
};

// A Codex task whose provider offers only Chat Completions needs the relay, which does
// not run here: the send is refused by the provider's name before any process starts,
// and the task keeps the status it had.
TEST_F(CodexAgentTest, ChatOnlyProviderIsRefusedByNameAndTheStatusRestored) {
  {
    auto c = store_.lock();
    // Codex is not installed (its path points at nothing, or a codex installed for the
    // developer would be found), so no relay starts.
    store::set_cli_path(*c, store::CliKind::kCodex, (root_ / "no-codex" / "codex").string());
    store::ModelProvider p = store::create_model_provider(*c, "Chatty");
    store::ModelProviderEdit edit;
    edit.id = p.id;
    edit.name = "Chatty";
    edit.openai_base_url = "http://127.0.0.1:9/v1";
    edit.api_key = "sk-test";
    edit.models = {"m"};
    store::update_model_provider(*c, edit);
    store::set_model_provider_enabled(*c, p.id, true);
    store::set_codex_model(*c, task_, std::nullopt, p.id, std::string("m"));
    store::set_task_status(*c, task_, TaskStatus::kSuccess);
  }
  auto agent = installed();
  ref_.task_id = task_;
  const std::vector<session::MessagePart> parts = {session::seg::Text{"hi"}};
  const std::vector<session::DisplaySegment> segments = {session::seg::Text{"hi"}};
  std::string e = failure(agent->send_turn(*app_, *state_, ref_, parts, segments, std::nullopt));
  EXPECT_NE(e.find("Chatty"), std::string::npos) << e;
  EXPECT_EQ(task().status, TaskStatus::kSuccess);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"success"}));
  EXPECT_FALSE(driver_->procs().contains(task_));
}

// An approval that no live server holds is only closed in the window; Codex asks no
// questions, so answers to them are refused.
TEST_F(CodexAgentTest, ApprovalWithoutAServerOnlyClosesThePrompt) {
  set_status(TaskStatus::kIdle);
  auto agent = installed();
  ref_.task_id = task_;
  driver::PermissionAnswer answer{"1", "allow", std::nullopt, std::nullopt};
  EXPECT_EQ(failure(agent->answer_permission(*app_, ref_, answer)), "");
  EXPECT_EQ(task().status, TaskStatus::kIdle);
  auto events = task_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"kind", "interaction_resolved"}, {"request_id", "1"}, {"behavior", "allow"}}));
  // Codex asks nothing of the user through TarnWheel (its question tool is refused outside
  // its Plan mode): the refusal says so instead of claiming the driver is missing.
  const std::string refused = "invalid input: Codex 任务没有等待回答的问题";
  EXPECT_EQ(failure(agent->answer_question(*app_, ref_, "1", nullptr, nullptr)), refused);
  EXPECT_EQ(failure(agent->discuss_question(*app_, ref_, "1", nullptr, nullptr)), refused);
}

// Without the process driver each call names what is missing, as the commands did
// before they reached Codex through the registry, and the task stays as it was.
TEST_F(CodexAgentTest, WithoutTheProcessDriverEachCallNamesWhatIsMissing) {
  set_status(TaskStatus::kRunning);
  CodexAgent agent;
  ref_.task_id = task_;
  const std::vector<session::MessagePart> parts = {session::seg::Text{"hi"}};
  const std::vector<session::DisplaySegment> segments;
  const store::Task source = task();
  auto fork = [&]() -> asio::awaitable<void> { co_await agent.fork_to_new_session(*app_, *state_, source, 0); };
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>()> call;
    std::string want;
  };
  const Case cases[] = {
      {"stop", [&] { return agent.stop(*app_, *state_, ref_); },
       "internal: stop_task: the Codex driver is not available in this build"},
      {"interrupt", [&] { return agent.interrupt(*app_, *state_, ref_); },
       "internal: interrupt_task: the Codex driver is not available in this build"},
      {"fork", fork, "internal: fork_task_to_new_session: the Codex driver is not available in this build"},
      {"rollback", [&] { return agent.fork_at_user_message(*app_, *state_, ref_, 0); },
       "internal: fork_session_at_user_message: the Codex driver is not available in this build"},
      {"send", [&] { return agent.send_turn(*app_, *state_, ref_, parts, segments, std::nullopt); },
       "internal: Codex 驱动未启动"},
      {"delete", [&] { return agent.clean_up_on_delete(*app_, *state_, ref_); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.call()), c.want);
  }
  EXPECT_EQ(task().status, TaskStatus::kRunning);
  EXPECT_TRUE(statuses().empty());
}

// The stop settles the task itself: the server is gone, so nothing else would.
TEST_F(CodexAgentTest, StopLeavesTheTaskIdle) {
  set_status(TaskStatus::kRunning);
  auto agent = installed();
  ref_.task_id = task_;
  EXPECT_EQ(failure(agent->stop(*app_, *state_, ref_)), "");
  EXPECT_EQ(task().status, TaskStatus::kIdle);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"idle"}));
}

// A rollout record of Codex: {"type":"event_msg","payload":{"type":<kind>,...}}.
std::string codex_event(const std::string& kind, Json payload) {
  payload["type"] = kind;
  return Json{{"type", "event_msg"}, {"payload", std::move(payload)}}.dump();
}

std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

void set_thread(store::StoreHandle& store, int64_t task_id, const std::string& thread) {
  auto c = store.lock();
  store::set_codex_thread_id(*c, task_id, thread);
}

TEST_F(CodexAgentTest, HistoryReadsTheThreadsRolloutFiles) {
  testkit::ScopedEnv no_codex_home("CODEX_HOME", std::nullopt);
  auto agent = installed();
  ref_.task_id = task_;
  // No thread yet: no history.
  EXPECT_TRUE(run(agent->load_history(*app_, *state_, ref_)).empty());
  set_thread(store_, task_, "0194-thread-a");
  // A thread whose rollout files are not there yet has an empty history.
  EXPECT_TRUE(run(agent->load_history(*app_, *state_, ref_)).empty());

  fs::path day = root_ / "home" / ".codex" / "sessions" / "2024" / "01" / "01";
  write_file(day / "rollout-2024-01-01T00-00-00-0194-thread-a.jsonl",
             lines({codex_event("task_started", Json::object()),
                    codex_event("user_message", {{"message", "fix it"}, {"images", Json::array()}}),
                    codex_event("agent_message", {{"message", "fixed"}})}));
  write_file(day / "rollout-2024-01-01T00-00-00-0194-thread-b.jsonl",
             lines({codex_event("agent_message", {{"message", "another thread"}})}));
  Json history = Json::parse(session::serialize_history(run(agent->load_history(*app_, *state_, ref_))));
  std::vector<std::string> got;
  for (const auto& m : history) got.push_back(m["role"].get<std::string>() + ": " + m.value("text", ""));
  EXPECT_EQ(got, (std::vector<std::string>{"user: fix it", "assistant: fixed"})) << history.dump();
}

TEST_F(CodexAgentTest, LastUsageIsTheRolloutsLastTokenCount) {
  testkit::ScopedEnv no_codex_home("CODEX_HOME", std::nullopt);
  auto agent = installed();
  ref_.task_id = task_;
  auto usage = [&]() -> Json {
    auto u = agent->last_usage(*state_, ref_);
    return u ? Json::parse(session::serialize_usage(*u)) : Json(nullptr);
  };
  EXPECT_EQ(usage(), Json(nullptr));  // no thread
  set_thread(store_, task_, "th-u");
  EXPECT_EQ(usage(), Json(nullptr));  // no rollout yet
  auto token_count = [](Json info) {
    return Json{{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", std::move(info)}}}}.dump();
  };
  Json last = {{"input_tokens", 5}, {"cached_input_tokens", 2}, {"output_tokens", 9}};
  fs::path rollout =
      root_ / "home" / ".codex" / "sessions" / "2024" / "01" / "01" / "rollout-2024-01-01T00-00-00-th-u.jsonl";
  write_file(rollout, lines({token_count({{"last_token_usage", last}})}));
  EXPECT_EQ(usage(), (Json{{"input_tokens", 5}, {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 2},
                           {"output_tokens", 9}}));
  // The last count decides, even when it carries nothing.
  write_file(rollout, lines({token_count({{"last_token_usage", last}}), token_count(nullptr)}));
  EXPECT_EQ(usage(), Json(nullptr));
}

}  // namespace
}  // namespace tw::codex
