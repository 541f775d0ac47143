#include "store/schedules.h"

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/enums.h"
#include "store/tasks.h"
#include "store/test_support.h"
#include "store/workspaces.h"

namespace tw::store::testing {
namespace {

class Schedules : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(open());
    auto c = store_->lock();
    auto ws = upsert_workspace(*c, "w", "/w", false);
    task_ = insert_task(*c, ws.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault, CliKind::kClaude,
                        std::nullopt, std::nullopt)
                .id;
  }
  std::optional<StoreHandle> store_;
  int64_t task_ = 0;
};

TEST_F(Schedules, RoundTripAndOrders) {
  auto c = store_->lock();
  auto a = insert_schedule(*c, task_, spec::Cron{"0 9 * * 1-5"}, "工作日", 3000, 10, R"([{"kind":"text","text":"a"}])",
                           R"([{"kind":"text","text":"a"}])");
  auto b = insert_schedule(*c, task_, spec::EveryInterval{3600}, "", 1000, 20, "[]", "[]");
  auto d = insert_schedule(*c, task_, spec::AtDatetime{5000}, "x", 2000, 5, "[]", "[]");
  EXPECT_EQ(task_schedule_to_json(a).dump(),
            R"({"id":)" + std::to_string(a.id) + R"(,"taskId":)" + std::to_string(task_) +
                R"(,"spec":{"kind":"cron","expr":"0 9 * * 1-5"},"label":"工作日","enabled":true,"nextFireAt":3000,"createdAt":10,"lastFiredAt":null})");
  EXPECT_EQ(task_schedule_to_json(get_schedule(*c, a.id)), task_schedule_to_json(a));
  auto text = load_schedule_payload_text(*c, a.id);
  EXPECT_EQ(text.parts, R"([{"kind":"text","text":"a"}])");

  mark_schedule_fired(*c, b.id, 9000, 8000, true);
  set_schedule_enabled(*c, d.id, false);
  auto ids = [](const std::vector<TaskSchedule>& list) {
    std::vector<int64_t> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(ids(list_all_schedules(*c)), (std::vector<int64_t>{d.id, a.id, b.id}));
  EXPECT_EQ(ids(list_enabled_schedules(*c)), (std::vector<int64_t>{a.id, b.id}));
  EXPECT_EQ(ids(list_task_schedules(*c, task_)), (std::vector<int64_t>{d.id, a.id, b.id}));
  EXPECT_EQ(get_schedule(*c, b.id).last_fired_at, 8000);
  set_schedule_next_fire(*c, a.id, 1);
  EXPECT_EQ(ids(list_enabled_schedules(*c)), (std::vector<int64_t>{a.id, b.id}));
  EXPECT_EQ(list_enabled_schedules(*c)[0].next_fire_at, 1);
  // The kind column carries the tag.
  Stmt st(*c, "SELECT kind FROM task_schedules WHERE id = ?1");
  st.bind(1, d.id);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "at_datetime");
}

TEST_F(Schedules, MissingRowsForeignKeysAndDamage) {
  auto c = store_->lock();
  try {
    get_schedule(*c, 42);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "not found: schedule 42");
  }
  EXPECT_NO_THROW(delete_schedule(*c, 42));
  EXPECT_NO_THROW(set_schedule_enabled(*c, 42, true));
  try {
    insert_schedule(*c, 4242, spec::AfterDuration{1}, "", 1, 1, "[]", "[]");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "io error: FOREIGN KEY constraint failed");
  }
  EXPECT_TRUE(list_all_schedules(*c).empty());

  auto s = insert_schedule(*c, task_, spec::EveryInterval{60}, "", 1, 1, "[]", "[]");
  Stmt(*c, "UPDATE task_schedules SET spec = '{\"kind\":\"every_interval\",\"seconds\":1.5}' WHERE id = ?1")
      .bind(1, s.id)
      .run();
  // A damaged spec keeps the row as a zero-second one-shot.
  EXPECT_EQ(schedule_spec_to_json(get_schedule(*c, s.id).spec), R"({"kind":"after_duration","seconds":0})");
  // A column of the wrong type fails the row, and a list does not answer part of itself.
  Stmt(*c, "UPDATE task_schedules SET next_fire_at = 'soon' WHERE id = ?1").bind(1, s.id).run();
  EXPECT_THROW(list_all_schedules(*c), AppError);
  EXPECT_THROW(get_schedule(*c, s.id), AppError);
  // Deleting the task takes its schedules.
  delete_task(*c, task_);
  Stmt count(*c, "SELECT COUNT(*) FROM task_schedules");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.int64(0), 0);
}

}  // namespace
}  // namespace tw::store::testing
