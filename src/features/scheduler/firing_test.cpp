// The firing operations on a real store file, and the scheduler pass with the send path
// as it stands: the tick's events, the rows moved on, the messages that reach a task.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "dispatch/app.h"
#include "features/scheduler/scheduler.h"
#include "features/scheduler/test_util.h"
#include "store/tasks.h"
#include "store/workspaces.h"
#include "support/capture_stderr.h"
#include "support/testkit.h"
#include "tasks/send/send.h"

namespace tw::scheduler::testing {
namespace {

using namespace store::spec;
using store::ScheduleSpec;
using Json = nlohmann::json;

constexpr int64_t T = 1'714'557'600'000;  // 2024-05-01 10:00 UTC
constexpr int64_t kMinute = 60'000;

class Firing : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = testkit::open_state(dir_.path() / "data");
    auto c = st_->db->lock();
    auto ws = store::upsert_workspace(*c, "w", (dir_.path() / "work").string(), false);
    task_ = store::insert_task(*c, ws.id, "t", store::Model::kOpus, store::Effort::kHigh, store::PermissionMode::kDefault,
                               store::CliKind::kClaude, std::nullopt, std::nullopt)
                .id;
  }

  int64_t add(const ScheduleSpec& spec, int64_t next, const std::string& parts = R"([{"kind":"text","text":"hi"}])",
              const std::string& segments = R"([{"kind":"text","text":"hi"}])") {
    auto c = st_->db->lock();
    return store::insert_schedule(*c, task_, spec, "l", next, T - 3600'000, parts, segments).id;
  }
  std::optional<store::TaskSchedule> row(int64_t id) {
    auto c = st_->db->lock();
    try {
      return store::get_schedule(*c, id);
    } catch (const AppError&) {
      return std::nullopt;
    }
  }
  void set_status(store::TaskStatus s) {
    auto c = st_->db->lock();
    store::set_task_status(*c, task_, s);
  }
  std::vector<int64_t> due_ids(int64_t now, const std::function<bool(int64_t)>& held = {}) {
    auto c = st_->db->lock();
    std::vector<int64_t> ids;
    for (const auto& s : due_schedules(*c, now, held)) ids.push_back(s.id);
    return ids;
  }

  testkit::TempDir dir_{"tw-scheduler"};
  std::shared_ptr<state::AppState> st_;
  int64_t task_ = 0;
  const date::time_zone* utc_ = zone("UTC");
};

TEST_F(Firing, CatchUpMovesOnOrDropsEveryOverdueRowWithoutFiring) {
  const int64_t now = T;
  const int64_t after_id = add(AfterDuration{5}, now - 3600'000);
  const int64_t at_id = add(AtDatetime{now - 10}, now - 10);
  const int64_t every_id = add(EveryInterval{600}, now - 3600'000);
  const int64_t cron_id = add(Cron{"30 10 * * *"}, now - 86'400'000);
  const int64_t never_id = add(Cron{"0 0 30 2 *"}, now - 1);
  const int64_t exact_id = add(EveryInterval{600}, now);
  const int64_t later_id = add(AfterDuration{5}, now + 1);
  {
    auto c = st_->db->lock();
    catch_up_schedules(*c, now, utc_);
  }
  EXPECT_FALSE(row(after_id));
  EXPECT_FALSE(row(at_id));
  EXPECT_EQ(row(every_id)->next_fire_at, now + 600'000);
  EXPECT_EQ(row(every_id)->last_fired_at, std::nullopt);
  EXPECT_EQ(row(cron_id)->next_fire_at, now + 30 * kMinute);
  // Without any further match the row is switched off, its time left as it was.
  EXPECT_FALSE(row(never_id)->enabled);
  EXPECT_EQ(row(never_id)->next_fire_at, now - 1);
  // Due exactly now counts as overdue; later rows are untouched.
  EXPECT_EQ(row(exact_id)->next_fire_at, now + 600'000);
  EXPECT_EQ(row(later_id)->next_fire_at, now + 1);
}

TEST_F(Firing, ABusyTaskHoldsItsSchedulesBack) {
  const int64_t a = add(EveryInterval{60}, T - 2);
  const int64_t b = add(AfterDuration{0}, T - 1);
  add(AfterDuration{0}, T + 1);
  EXPECT_EQ(due_ids(T), (std::vector<int64_t>{a, b}));

  set_status(store::TaskStatus::kRunning);
  EXPECT_TRUE(due_ids(T).empty());
  set_status(store::TaskStatus::kError);
  EXPECT_EQ(due_ids(T), (std::vector<int64_t>{a, b}));
  // The terminal mode holds a task exactly as a turn does.
  EXPECT_TRUE(due_ids(T, [&](int64_t id) { return id == task_; }).empty());
  EXPECT_EQ(due_ids(T, [&](int64_t id) { return id != task_; }), (std::vector<int64_t>{a, b}));
  // A task that is gone holds nothing back: the send reports it.
  {
    auto c = st_->db->lock();
    store::set_schedule_enabled(*c, b, false);
    EXPECT_EQ(due_schedules(*c, T).size(), 1u);
  }
}

TEST_F(Firing, RescheduleByKind) {
  struct Case {
    const char* name;
    ScheduleSpec spec;
    std::optional<int64_t> next;  // none: the row is gone
  };
  const std::vector<Case> cases = {
      {"after: deleted", AfterDuration{60}, std::nullopt},
      {"at: deleted", AtDatetime{T - 1}, std::nullopt},
      {"interval: from this tick", EveryInterval{60}, T + kMinute},
      {"interval below a second", EveryInterval{0}, T + 1000},
      {"cron: its next match", Cron{"*/15 * * * *"}, T + 15 * kMinute},
      {"cron without a further match keeps its time", Cron{"0 0 30 2 *"}, T - 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = add(c.spec, T - 7);
    {
      auto conn = st_->db->lock();
      reschedule_after_fire(*conn, store::get_schedule(*conn, id), T, utc_);
    }
    auto r = row(id);
    if (!c.next) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->next_fire_at, *c.next);
    EXPECT_EQ(r->last_fired_at, T);
    EXPECT_TRUE(r->enabled);
  }
}

// Ticks 15 s apart: a 60 s interval fires every 60 to 75 s, counted from the tick that
// fired it, and a running task's schedule fires once after its turn however many of its
// times passed.
TEST_F(Firing, TicksOfAnInterval) {
  const int64_t id = add(EveryInterval{60}, T + 60'000);
  auto tick = [&](int64_t now) {
    auto c = st_->db->lock();
    auto due = due_schedules(*c, now);
    for (const auto& s : due) reschedule_after_fire(*c, s, now, utc_);
    return !due.empty();
  };
  std::vector<int64_t> fired;
  std::optional<int64_t> turn_ended;  // the first tick after the turn
  const int64_t start = T + 7'000;
  int64_t now = start;
  for (int i = 0; now < start + 20 * kMinute; ++i) {
    const bool running = now >= start + 5 * kMinute && now < start + 9 * kMinute;
    set_status(running ? store::TaskStatus::kRunning : store::TaskStatus::kSuccess);
    if (!running && now >= start + 9 * kMinute && !turn_ended) turn_ended = now;
    if (tick(now)) fired.push_back(now);
    now += 15'000 + (i * 7919) % 900;  // a tick's own time delays the next
  }
  ASSERT_GE(fired.size(), 10u);
  ASSERT_TRUE(turn_ended);
  int held_gaps = 0;
  for (size_t i = 1; i < fired.size(); ++i) {
    if (fired[i] == *turn_ended) {
      ++held_gaps;  // several planned times passed during the turn: one firing
      EXPECT_GT(fired[i] - fired[i - 1], 4 * kMinute);
      continue;
    }
    EXPECT_GE(fired[i] - fired[i - 1], 60'000) << i;
    EXPECT_LE(fired[i] - fired[i - 1], 75'000) << i;
  }
  EXPECT_EQ(held_gaps, 1);
  EXPECT_EQ(row(id)->last_fired_at, fired.back());
}

TEST_F(Firing, PayloadsAndDamagedRows) {
  // A row written before the payload columns existed: their defaults read as empty lists.
  int64_t bare = 0;
  {
    auto c = st_->db->lock();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "data" / "tarnwheel.db").c_str(), &raw), SQLITE_OK);
    const std::string sql = "INSERT INTO task_schedules (task_id, kind, spec, label, next_fire_at, created_at) VALUES (" +
                            std::to_string(task_) + ", 'cron', '{\"kind\":\"cron\",\"expr\":\"0 9 * * *\"}', '', 1, 1)";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    bare = store::list_all_schedules(*c).back().id;
    auto p = load_schedule_payload(*c, bare);
    EXPECT_TRUE(p.parts.empty());
    EXPECT_TRUE(p.segments.empty());
  }
  const int64_t ok = add(AfterDuration{0}, T, R"([{"kind":"text","text":"hello"}])",
                         R"([{"kind":"text","text":"hello"},{"kind":"cmd","name":"review"}])");
  const int64_t broken = add(AfterDuration{0}, T, R"([{"kind":"text"}])");
  auto c = st_->db->lock();
  auto p = load_schedule_payload(*c, ok);
  EXPECT_EQ(session::serialize_message_parts(p.parts), R"([{"kind":"text","text":"hello"}])");
  EXPECT_EQ(p.segments.size(), 2u);
  try {
    load_schedule_payload(*c, broken);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kIo);
    EXPECT_NE(std::string(e.what()).find("missing field `text`"), std::string::npos) << e.what();
  }
  try {
    load_schedule_payload(*c, 4242);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "not found: schedule 4242");
  }
}

TEST_F(Firing, TheSchedulerPassFiresOnceAndLogsWhatItDrops) {
  testkit::RecordingSink sink;
  testkit::CommandRunner runner(sink);
  runner.app().manage(st_);
  const int64_t now = scheduler::system_now_ms();
  const int64_t every = add(EveryInterval{3600}, now - 1);
  const int64_t broken = add(AfterDuration{0}, now - 1, "not json");
  add(AfterDuration{0}, now + 3'600'000);
  // The send of the fired row is spawned; it is not what this looks at.
  auto hooks = std::make_shared<send::SendHooks>();
  runner.app().manage(hooks);

  ::tw::testing::capture_stderr();
  scheduler_pass(runner.app(), *st_, now);
  const std::string err = ::tw::testing::captured_stderr();

  auto events = sink.snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "schedule/fired");
  EXPECT_EQ(events[0].payload, (Json{{"taskId", task_}, {"displaySegments", Json::parse(R"([{"kind":"text","text":"hi"}])")}}));
  EXPECT_EQ(events[1].name, "schedule/changed");
  EXPECT_EQ(events[1].payload, (Json{{"taskId", task_}}));
  EXPECT_EQ(row(every)->next_fire_at, now + 3'600'000);
  EXPECT_EQ(row(every)->last_fired_at, now);
  // The damaged row is neither moved on nor sent: due again, logged again.
  EXPECT_EQ(row(broken)->next_fire_at, now - 1);
  EXPECT_NE(err.find("[scheduler] schedule " + std::to_string(broken) + " (task " + std::to_string(task_) +
                     ") fired but payload load failed; message dropped\n"),
            std::string::npos)
      << err;

  // A held task (the terminal mode) is held back like a running one: nothing fires.
  hooks->tui_holds_task = [&](int64_t id) { return id == task_; };
  sink.clear();
  {
    auto c = st_->db->lock();
    store::delete_schedule(*c, broken);
    store::set_schedule_next_fire(*c, every, now - 1);
  }
  scheduler_pass(runner.app(), *st_, now);
  EXPECT_TRUE(sink.snapshot().empty());
  EXPECT_EQ(row(every)->next_fire_at, now - 1);
  runner.stop();
}

// The wall clock stepping back or forward between passes (an NTP step, a hand correction).
// A row is planned as the pass at T left it; each step is one pass at the clock's reading.
// "*/15" falls on the same instants in every zone, whose offsets are whole quarter hours.
TEST_F(Firing, TheClockGoingBackPlansAgainFromNowAndAJumpForwardFiresOnce) {
  struct Step {
    int64_t clock;
    bool fires;
    int64_t next;  // next_fire_at after the pass
    bool changed;  // "schedule/changed" sent for it
  };
  struct Case {
    const char* name;
    ScheduleSpec spec;
    int64_t planned;  // as the firing at T left it
    std::vector<Step> steps;
  };
  constexpr int64_t kHour = 60 * kMinute;
  const std::vector<Case> cases = {
      {"interval, back an hour: planned from now, fires one interval later",
       EveryInterval{600},
       T + 10 * kMinute,
       {{T - kHour, false, T - kHour + 10 * kMinute, true},
        {T - kHour + 5 * kMinute, false, T - kHour + 10 * kMinute, false},
        {T - kHour + 10 * kMinute, true, T - kHour + 20 * kMinute, true}}},
      {"interval, back within its period: kept",
       EveryInterval{600},
       T + 10 * kMinute,
       {{T + 5 * kMinute, false, T + 10 * kMinute, false}, {T + 2 * kMinute, false, T + 10 * kMinute, false}}},
      {"interval, back a minute after a firing: planned from now",
       EveryInterval{600},
       T + 10 * kMinute,
       {{T - kMinute, false, T + 9 * kMinute, true}}},
      {"interval, forward five hours: fires once",
       EveryInterval{600},
       T + 10 * kMinute,
       {{T + 5 * kHour, true, T + 5 * kHour + 10 * kMinute, true},
        {T + 5 * kHour + 15'000, false, T + 5 * kHour + 10 * kMinute, false}}},
      {"cron, back an hour: its next match from now",
       Cron{"*/15 * * * *"},
       T + 15 * kMinute,
       {{T - kHour + kMinute, false, T - 45 * kMinute, true},
        {T - 45 * kMinute, true, T - 30 * kMinute, true}}},
      {"cron, back within the same quarter: kept",
       Cron{"*/15 * * * *"},
       T + 15 * kMinute,
       {{T + 10 * kMinute, false, T + 15 * kMinute, false}, {T + kMinute, false, T + 15 * kMinute, false}}},
      {"cron, forward a day: fires once",
       Cron{"*/15 * * * *"},
       T + 15 * kMinute,
       {{T + 24 * kHour + 7 * kMinute, true, T + 24 * kHour + 15 * kMinute, true},
        {T + 24 * kHour + 8 * kMinute, false, T + 24 * kHour + 15 * kMinute, false}}},
  };
  testkit::RecordingSink sink;
  testkit::CommandRunner runner(sink);
  runner.app().manage(st_);
  // No driver serves the task here: each firing's send fails with one log line and leaves
  // the task's status alone, so nothing holds the next pass back.
  ::tw::testing::capture_stderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = add(c.spec, c.planned);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.clock - T);
      sink.clear();
      scheduler_pass(runner.app(), *st_, step.clock);
      int fired = 0, changed = 0;
      for (const auto& e : sink.snapshot()) {
        fired += e.name == "schedule/fired";
        changed += e.name == "schedule/changed";
      }
      EXPECT_EQ(fired, step.fires ? 1 : 0);
      EXPECT_EQ(changed > 0, step.changed);
      EXPECT_EQ(row(id)->next_fire_at, step.next) << wall_text(utc_, row(id)->next_fire_at);
    }
    auto conn = st_->db->lock();
    store::delete_schedule(*conn, id);
  }
  runner.stop();
  const std::string err = ::tw::testing::captured_stderr();
  EXPECT_NE(err.find("planned again from now: the clock went back"), std::string::npos) << err;
}

TEST_F(Firing, AFailedSendIsOneLogLine) {
  testkit::RecordingSink sink;
  testkit::CommandRunner runner(sink);
  runner.app().manage(st_);
  auto hooks = std::make_shared<send::SendHooks>();
  hooks->tui_holds_task = [&](int64_t id) { return id == task_; };
  runner.app().manage(hooks);
  std::vector<session::MessagePart> parts{session::seg::Text{"hi"}};
  std::vector<session::DisplaySegment> segments{session::seg::Text{"hi"}};

  ::tw::testing::capture_stderr();
  boost::asio::co_spawn(runner.io(), fire_schedule(runner.app(), task_, parts, segments), boost::asio::use_future).get();
  boost::asio::co_spawn(runner.io(), fire_schedule(runner.app(), 999, parts, segments), boost::asio::use_future).get();
  const std::string err = ::tw::testing::captured_stderr();
  EXPECT_NE(err.find("[scheduler] fire task " + std::to_string(task_) + " failed: invalid input: " +
                     std::string(send::kTuiHoldsText) + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[scheduler] fire task 999 failed: not found: task 999\n"), std::string::npos) << err;
  EXPECT_TRUE(sink.snapshot().empty());
  runner.stop();
}

}  // namespace
}  // namespace tw::scheduler::testing
