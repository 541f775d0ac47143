#include "drivers/agent_io/final_status.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <thread>

#include "store/new_task_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::agent_io {
namespace {

using store::TaskStatus;
using namespace std::chrono_literals;

// A task whose turn ends while another connection holds the database's write lock, so
// that the store refuses every write (as it does on a full disk) and reads still work.
class FinalStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto c = st_->db->lock();
      auto ws = store::upsert_workspace(*c, "w", dir_.path().string(), false);
      task_ = store::create_task_with_config(*c, ws.id, "t", store::NewTaskConfig{}).id;
      other_task_ = store::create_task_with_config(*c, ws.id, "u", store::NewTaskConfig{}).id;
      store::set_task_status(*c, task_, TaskStatus::kRunning);
      store::set_task_status(*c, other_task_, TaskStatus::kRunning);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    release();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  void hold_write_lock() {
    ASSERT_EQ(sqlite3_open((dir_.path() / "data" / "tarnwheel.db").c_str(), &other_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void release() {
    if (!other_) return;
    sqlite3_exec(other_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other_);
    other_ = nullptr;
  }
  TaskStatus stored(int64_t task) { return store::get_task(*st_->db->lock(), task).status; }
  void settle(int64_t task, TaskStatus status, const std::optional<std::string>& refused) {
    settle_final_status(
        io_.get_executor(), *st_->db,
        [this](int64_t t, TaskStatus s) {
          std::lock_guard lock(mu_);
          told_.push_back(std::to_string(t) + ":" + std::string(store::to_wire(s)));
        },
        task, status, refused, "[test]",
        [this](const std::string& note) {
          std::lock_guard lock(mu_);
          notes_.push_back(note);
        },
        20ms);
  }
  std::vector<std::string> told() {
    std::lock_guard lock(mu_);
    return told_;
  }

  testkit::TempDir dir_{"tw-final-status"};
  std::shared_ptr<state::AppState> st_ = testkit::open_state(dir_ / "data");
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  sqlite3* other_ = nullptr;
  int64_t task_ = 0, other_task_ = 0;
  std::mutex mu_;
  std::vector<std::string> told_, notes_;
};

// Refused: the window is shown the failure with its reason and the task in error, the store
// still says running; once the store takes writes the status is written and told. A task
// whose status was stored otherwise meanwhile (its next turn started) is left to that.
TEST_F(FinalStatusTest, ARefusedStatusIsShownAsAFailureAndWrittenOnceTheStoreTakesIt) {
  hold_write_lock();
  auto refused = write_final_status(*st_->db, task_, TaskStatus::kSuccess);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "database is locked");
  settle(task_, TaskStatus::kSuccess, refused);
  settle(other_task_, TaskStatus::kSuccess, write_final_status(*st_->db, other_task_, TaskStatus::kSuccess));
  // Each turn's conversation hears of its status and of its reply, which may not be kept.
  const std::vector<std::string> turn_notes = {unsaved_status_note("database is locked"),
                                               unkept_reply_note("database is locked")};
  EXPECT_EQ(turn_notes[1], "本轮回复未能保存（database is locked），重启后此处显示的回复可能缺失。");
  std::vector<std::string> both = turn_notes;
  both.insert(both.end(), turn_notes.begin(), turn_notes.end());
  EXPECT_EQ(notes_, both);
  const std::string t = std::to_string(task_), u = std::to_string(other_task_);
  EXPECT_EQ(told(), (std::vector<std::string>{t + ":error", u + ":error"}));
  std::this_thread::sleep_for(100ms);  // retries meet the lock and keep the statuses
  EXPECT_EQ(stored(task_), TaskStatus::kRunning);
  release();
  // The other task's next turn marked it running before the retry came.
  store::set_task_status(*st_->db->lock(), other_task_, TaskStatus::kRunning);
  // The window is told once the status is on disk: wait for the telling, not the row.
  ASSERT_TRUE(testkit::eventually([&] { return told().size() == 3; }, 5s));
  EXPECT_EQ(stored(task_), TaskStatus::kSuccess);
  EXPECT_EQ(stored(other_task_), TaskStatus::kRunning);
  EXPECT_EQ(told(), (std::vector<std::string>{t + ":error", u + ":error", t + ":success"}));

  // A status stored at once is told as it is, and nothing is kept.
  store::set_task_status(*st_->db->lock(), task_, TaskStatus::kRunning);
  settle(task_, TaskStatus::kError, write_final_status(*st_->db, task_, TaskStatus::kError));
  EXPECT_EQ(stored(task_), TaskStatus::kError);
  EXPECT_EQ(told().back(), t + ":error");
  EXPECT_EQ(notes_.size(), 4u);
}

// A stop whose idle status the store refuses answers the store's error, and the status comes
// once the store takes writes: the task is not left running with no process behind it.
TEST_F(FinalStatusTest, AStopTheStoreRefusesAnswersTheErrorAndIsStoredLater) {
  testkit::RecordingSink sink;
  testkit::CommandRunner runner(sink);
  hold_write_lock();
  try {
    store_stopped_status(runner.app(), *st_->db, task_);
    ADD_FAILURE() << "the refused stop was not answered as a failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "database is locked");
  }
  EXPECT_EQ(sink.statuses(task_), (std::vector<std::string>{"error"}));
  release();
  ASSERT_TRUE(sink.wait_status(task_, 2, 10s));
  EXPECT_EQ(sink.statuses(task_), (std::vector<std::string>{"error", "idle"}));
  EXPECT_EQ(stored(task_), TaskStatus::kIdle);
}

}  // namespace
}  // namespace tw::agent_io
