// The Pi agent's calls that need no live process: answers refused without one, the
// history and the fork served from the recorded session file, and which settings changes
// a live process can take.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/pi/pi.h"
#include "store/task_family_config.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::pi {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class PiAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testkit::open_state(root_.path() / "data");
    app().manage(state_);
    app().manage(std::make_shared<session::TaskEventEmitter>(&sink_));
    auto c = state_->db->lock();
    ws_ = store::upsert_workspace(*c, "ws", (root_.path() / "ws").string(), false).id;
  }

  dispatch::App& app() { return runner_.app(); }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(runner_.io(), std::move(aw), asio::use_future).get();
  }
  // The text the command reports for the failure of `aw`; empty when it succeeds.
  template <class T>
  std::string error_of(asio::awaitable<T> aw) {
    try {
      run(std::move(aw));
    } catch (const AppError& e) {
      return e.what();
    }
    return "";
  }
  store::Task add_task(store::CliKind kind = store::CliKind::kPi) {
    auto c = state_->db->lock();
    return store::insert_task(*c, ws_, "T", store::Model::kOpus, store::Effort::kHigh,
                              store::PermissionMode::kDefault, kind, std::nullopt, std::nullopt);
  }
  void record_session(int64_t task_id, const fs::path& file) {
    auto c = state_->db->lock();
    pi_session_path_set(*c, task_id, file.string());
  }
  std::string history_text(int64_t task_id) {
    driver::TaskRef ref{task_id, store::CliKind::kPi};
    return session::serialize_history(run(agent_.load_history(app(), *state_, ref)));
  }

  testkit::TempDir root_;
  testkit::RecordingSink sink_;
  testkit::CommandRunner runner_{sink_};
  std::shared_ptr<state::AppState> state_;
  PiAgent agent_;
  int64_t ws_ = 0;
};

std::string session_lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A Pi answer without a live Pi process is refused and writes nothing; the driver's own
// tests cover answers to a live process.
TEST_F(PiAgentTest, AnswersWithoutProcessAreRefused) {
  auto t = add_task();
  {
    auto c = state_->db->lock();
    store::set_task_status(*c, t.id, store::TaskStatus::kRunning);
  }
  driver::TaskRef ref{t.id, store::CliKind::kPi};
  driver::PermissionAnswer allow{"1", "allow", std::nullopt, std::nullopt};
  const std::string want = "not found: Pi RPC process not running";
  EXPECT_EQ(error_of(agent_.answer_permission(app(), ref, allow)), want);
  EXPECT_EQ(error_of(agent_.answer_question(app(), ref, "1", nullptr, nullptr)), want);
  EXPECT_EQ(error_of(agent_.discuss_question(app(), ref, "1", nullptr, nullptr)), want);
  auto c = state_->db->lock();
  EXPECT_EQ(store::get_task(*c, t.id).status, store::TaskStatus::kRunning);
  EXPECT_TRUE(sink_.snapshot().empty());
}

TEST_F(PiAgentTest, HistoryWithoutProcessReadsTheRecordedSessionFile) {
  auto t = add_task();
  // Nothing recorded, or a file that is gone: an empty history, no process started.
  EXPECT_EQ(history_text(t.id), "[]");
  fs::path file = root_.path() / "pi.jsonl";
  record_session(t.id, file);
  EXPECT_EQ(history_text(t.id), "[]");
  testkit::write_file(file, session_lines({R"({"type":"session","id":"s"})",
                                           R"({"type":"message","id":"1","message":{"role":"user","content":"hi"}})"}));
  EXPECT_EQ(Json::parse(history_text(t.id)),
            Json::parse(R"([{"role":"user","text":"hi","segments":[],"started_at_ms":null,"ended_at_ms":null}])"));
}

TEST_F(PiAgentTest, ForkCopiesTheFileAndRollsBackTogether) {
  auto src = add_task();
  auto fork = [&](uint32_t through) { return agent_.fork_to_new_session(app(), *state_, src, through); };
  EXPECT_EQ(error_of(fork(0)), "not found: no pi session for task " + std::to_string(src.id));
  fs::path dir = root_.path() / "pi";
  fs::path file = dir / "s.jsonl";
  // A recorded file that is gone is no session either.
  record_session(src.id, dir / "gone.jsonl");
  EXPECT_EQ(error_of(fork(0)), "not found: no pi session for task " + std::to_string(src.id));
  testkit::write_file(file, session_lines({R"({"type":"session","id":"s1"})",
                                           R"({"type":"message","id":"u0","message":{"role":"user","content":"zero"}})",
                                           R"({"type":"message","id":"a0","parentId":"u0","message":{"role":"assistant","content":[]}})"}));
  record_session(src.id, file);
  {
    auto c = state_->db->lock();
    store::set_pi_config(*c, src.id, std::string("p"), std::string("m"), store::PiThinkingLevel::kLow);
  }
  auto files_in_dir = [&] {
    size_t n = 0;
    for (auto& f : fs::directory_iterator(dir)) n += f.is_regular_file();
    return n;
  };
  auto task_count = [&] {
    auto c = state_->db->lock();
    return store::list_tasks(*c, ws_).size();
  };
  auto exec = [&](const char* sql) {
    auto c = state_->db->lock();
    ASSERT_EQ(sqlite3_exec(c->db(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
  };

  // The row and its session entry cannot both land: neither does, and the copy goes.
  exec("CREATE TRIGGER no_paths BEFORE UPDATE ON app_settings "
       "WHEN NEW.key='pi_session_paths_v1' BEGIN SELECT RAISE(ABORT,'refused'); END");
  EXPECT_NE(error_of(fork(0)).find("refused"), std::string::npos);
  EXPECT_EQ(task_count(), 1u);
  EXPECT_EQ(files_in_dir(), 1u);
  exec("DROP TRIGGER no_paths");

  store::Task forked = run(fork(0));
  EXPECT_EQ(forked.cli_kind, store::CliKind::kPi);
  EXPECT_EQ(forked.title, "T（分叉）");
  EXPECT_EQ(forked.pi_provider, "p");
  EXPECT_EQ(forked.pi_thinking, store::PiThinkingLevel::kLow);
  EXPECT_EQ(files_in_dir(), 2u);
  std::optional<std::string> copy;
  {
    auto c = state_->db->lock();
    copy = pi_session_path_get(*c, forked.id);
  }
  ASSERT_TRUE(copy);
  EXPECT_EQ(fs::path(*copy).parent_path(), dir);
  EXPECT_EQ(Json::parse(history_text(forked.id)).size(), 1u);
  EXPECT_EQ(error_of(fork(1)), "invalid input: Pi 会话用户消息序号 1 越界（共 1 条）");

  // Rolling back in place is refused whatever the session.
  driver::TaskRef ref{src.id, store::CliKind::kPi};
  EXPECT_EQ(error_of(agent_.fork_at_user_message(app(), *state_, ref, 0)),
            "invalid input: Pi 对话已使用 JSONL RPC；会话树分叉尚未接入，请先在 Pi 中开启新会话");
}

// Without the driver there is no process to stop; the session entry goes all the same.
TEST_F(PiAgentTest, StopRefusesAndDeletionForgetsTheSessionWithoutADriver) {
  auto t = add_task();
  auto keep = add_task();
  record_session(t.id, root_.path() / "a.jsonl");
  record_session(keep.id, root_.path() / "b.jsonl");
  driver::TaskRef ref{t.id, store::CliKind::kPi};
  EXPECT_EQ(error_of(agent_.stop(app(), *state_, ref)),
            "internal: stop_task: the Pi driver is not available in this build");
  EXPECT_EQ(error_of(agent_.interrupt(app(), *state_, ref)),
            "internal: interrupt_task: the Pi driver is not available in this build");
  run(agent_.clean_up_on_delete(app(), *state_, ref));
  auto c = state_->db->lock();
  EXPECT_FALSE(pi_session_path_get(*c, t.id));
  EXPECT_EQ(pi_session_path_get(*c, keep.id), (root_.path() / "b.jsonl").string());
}

TEST(PiSettingsStep, WhatEachChangeAsksOfTheLiveProcess) {
  using store::CliKind;
  using store::PermissionMode;
  using store::PiThinkingLevel;
  using Step = PiSettingsStep;
  store::Task pi;
  pi.cli_kind = CliKind::kPi;
  pi.pi_provider = "good";
  pi.pi_model = "m1";
  pi.pi_thinking = PiThinkingLevel::kLow;
  struct Case {
    const char* name;
    std::function<void(store::Task&)> before, after;
    Step want;
  };
  auto none = [](store::Task&) {};
  const Case cases[] = {
      {"nothing changed", none, none, Step::kNone},
      {"model and effort keep the process", none,
       [](store::Task& t) { t.model = store::Model::kSonnet; t.effort = store::Effort::kLow; }, Step::kNone},
      {"a permission mode is taken at launch", none, [](store::Task& t) { t.permission_mode = PermissionMode::kPlan; },
       Step::kNewProcess},
      {"leaving the family", none, [](store::Task& t) { t.cli_kind = CliKind::kClaude; }, Step::kNewProcess},
      {"joining the family", [](store::Task& t) { t.cli_kind = CliKind::kClaude; }, none, Step::kNewProcess},
      {"another family's mode is not Pi's", [](store::Task& t) { t.cli_kind = CliKind::kClaude; },
       [](store::Task& t) { t.cli_kind = CliKind::kClaude; t.permission_mode = PermissionMode::kPlan; }, Step::kNone},
      {"a new provider needs a new process", none, [](store::Task& t) { t.pi_provider = "other"; }, Step::kNewProcess},
      {"provider and model cleared", none, [](store::Task& t) { t.pi_provider.reset(); t.pi_model.reset(); },
       Step::kNewProcess},
      // Pi would write a live switch into the user's own settings.json.
      {"a new model needs a new process", none, [](store::Task& t) { t.pi_model = "m2"; }, Step::kNewProcess},
      {"a new level needs a new process", none, [](store::Task& t) { t.pi_thinking = PiThinkingLevel::kMax; },
       Step::kNewProcess},
      {"a cleared level needs a new process", none, [](store::Task& t) { t.pi_thinking.reset(); },
       Step::kNewProcess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Task before = pi, after = pi;
    c.before(before);
    c.after(after);
    EXPECT_EQ(pi_settings_step(before, after), c.want);
  }
}

}  // namespace
}  // namespace tw::pi
