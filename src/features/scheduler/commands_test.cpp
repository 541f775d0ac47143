// The schedule commands through the dispatcher, as the window calls them.
#include <gtest/gtest.h>

#include "features/scheduler/scheduler.h"
#include "store/tasks.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::scheduler::testing {
namespace {

using Json = nlohmann::json;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = testkit::open_state(dir_.path() / "data");
    runner_.app().manage(st_);
    register_commands(runner_.dispatcher());
    auto c = st_->db->lock();
    auto ws = store::upsert_workspace(*c, "w", (dir_.path() / "work").string(), false);
    task_ = store::insert_task(*c, ws.id, "t", store::Model::kOpus, store::Effort::kHigh, store::PermissionMode::kDefault,
                               store::CliKind::kClaude, std::nullopt, std::nullopt)
                .id;
  }
  Json create_args(Json spec, int64_t task = 0) {
    return {{"taskId", task ? task : task_},
            {"spec", std::move(spec)},
            {"label", "每隔 1 小时"},
            {"parts", Json::parse(R"([{"kind":"text","text":"hi"}])")},
            {"displaySegments", Json::parse(R"([{"kind":"text","text":"hi"}])")}};
  }
  size_t rows() {
    auto c = st_->db->lock();
    return store::list_all_schedules(*c).size();
  }

  testkit::TempDir dir_{"tw-schedule-cmds"};
  testkit::RecordingSink sink_;
  testkit::CommandRunner runner_{sink_};
  std::shared_ptr<state::AppState> st_;
  int64_t task_ = 0;
};

TEST_F(Commands, CreateAnswersTheRowAndTellsTheWindow) {
  const int64_t before = system_now_ms();
  std::string wire = runner_.ok_wire("create_schedule", create_args({{"kind", "every_interval"}, {"seconds", 0}}));
  Json row = Json::parse(wire);
  const int64_t created = row["createdAt"];
  EXPECT_GE(created, before);
  EXPECT_EQ(row["nextFireAt"], created + 1000);
  EXPECT_EQ(wire, R"({"id":)" + std::to_string(row["id"].get<int64_t>()) + R"(,"taskId":)" + std::to_string(task_) +
                      R"(,"spec":{"kind":"every_interval","seconds":0},"label":"每隔 1 小时","enabled":true,"nextFireAt":)" +
                      std::to_string(created + 1000) + R"(,"createdAt":)" + std::to_string(created) +
                      R"(,"lastFiredAt":null})");
  auto events = sink_.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "schedule/changed");
  EXPECT_EQ(events[0].payload, (Json{{"taskId", task_}}));

  // A negative delay is due at the next tick.
  Json after = runner_.ok("create_schedule", create_args({{"kind", "after_duration"}, {"seconds", -5}}));
  EXPECT_EQ(after["nextFireAt"], after["createdAt"]);

  auto listed = runner_.ok("list_task_schedules", {{"taskId", task_}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], row);
  EXPECT_EQ(runner_.ok("list_task_schedules", {{"taskId", 777}}), Json::array());
  // All rows, earliest next fire first.
  auto all = runner_.ok("list_all_schedules", Json::object());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], after["id"]);
}

TEST_F(Commands, RefusalsStoreAndTellNothing) {
  const int64_t past = system_now_ms() - 1;
  const std::string six =
      "invalid input: Invalid pattern: Pattern must consist of five fields, seconds are not allowed by configuration.";
  struct Case {
    const char* name;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a passed time", create_args({{"kind", "at_datetime"}, {"epochMs", past}}), "invalid input: 时间已过去"},
      {"a cron without a match", create_args({{"kind", "cron"}, {"expr", "0 0 31 4 *"}}), "invalid input: 时间已过去"},
      {"six fields", create_args({{"kind", "cron"}, {"expr", "0 0 9 * * 1"}}), six},
      {"a step of 0", create_args({{"kind", "cron"}, {"expr", "*/0 * * * *"}}),
       "invalid input: Component error: Step cannot be zero."},
      {"a duration out of range", create_args({{"kind", "after_duration"}, {"seconds", INT64_MAX / 10}}),
       "invalid input: 时长超出范围"},
      {"no such task", create_args({{"kind", "after_duration"}, {"seconds", 5}}, 4242),
       "io error: FOREIGN KEY constraint failed"},
      {"an unknown kind", create_args({{"kind", "weekly"}}),
       "invalid args `spec` for command `create_schedule`: unknown variant `weekly`, expected one of `after_duration`, "
       "`at_datetime`, `every_interval`, `cron`"},
      {"a fraction", create_args({{"kind", "every_interval"}, {"seconds", 1.5}}),
       "invalid args `spec` for command `create_schedule`: invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runner_.err("create_schedule", c.args), c.error);
  }
  Json no_label = create_args({{"kind", "after_duration"}, {"seconds", 5}});
  no_label.erase("label");
  EXPECT_NE(runner_.err("create_schedule", no_label).find("label"), std::string::npos);
  EXPECT_EQ(rows(), 0u);
  EXPECT_TRUE(sink_.snapshot().empty());
}

TEST_F(Commands, PreviewsReportProblemsInsideTheAnswer) {
  EXPECT_EQ(runner_.ok_wire("preview_schedule", {{"spec", {{"kind", "cron"}, {"expr", "* * *"}}}}),
            R"({"nextFireAt":null,"upcoming":[],"error":"Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, month, day of week, and optional second)."})");
  EXPECT_EQ(runner_.ok_wire("preview_schedule", {{"spec", {{"kind", "at_datetime"}, {"epochMs", 5}}}}),
            R"({"nextFireAt":null,"upcoming":[],"error":"时间已过去"})");
  EXPECT_EQ(runner_.ok_wire("preview_schedule", {{"spec", {{"kind", "every_interval"}, {"seconds", INT64_MAX}}}}),
            R"({"nextFireAt":null,"upcoming":[],"error":"时长超出范围"})");
  Json p = runner_.ok("preview_schedule", {{"spec", {{"kind", "cron"}, {"expr", "*/5 * * * *"}}}});
  ASSERT_EQ(p["upcoming"].size(), 3u);
  EXPECT_EQ(p["upcoming"][1].get<int64_t>() - p["upcoming"][0].get<int64_t>(), 300'000);
  EXPECT_EQ(p["nextFireAt"], p["upcoming"][0]);
}

TEST_F(Commands, EnableAndDelete) {
  Json row = runner_.ok("create_schedule", create_args({{"kind", "every_interval"}, {"seconds", 60}}));
  const int64_t id = row["id"];
  sink_.clear();
  // The same value again still tells the window.
  for (bool on : {false, false, true}) {
    EXPECT_EQ(runner_.ok("set_schedule_enabled", {{"id", id}, {"enabled", on}}), Json(nullptr));
    auto c = st_->db->lock();
    EXPECT_EQ(store::get_schedule(*c, id).enabled, on);
  }
  EXPECT_EQ(sink_.take().size(), 3u);
  // Unknown ids: null, no event.
  EXPECT_EQ(runner_.ok("set_schedule_enabled", {{"id", 999}, {"enabled", true}}), Json(nullptr));
  EXPECT_EQ(runner_.ok("delete_schedule", {{"id", 999}}), Json(nullptr));
  EXPECT_TRUE(sink_.take().empty());
  EXPECT_EQ(runner_.ok("delete_schedule", {{"id", id}}), Json(nullptr));
  ASSERT_EQ(sink_.snapshot().size(), 1u);
  EXPECT_EQ(sink_.snapshot()[0].payload, (Json{{"taskId", task_}}));
  EXPECT_EQ(rows(), 0u);
  // Deleting the task takes its schedules with it.
  runner_.ok("create_schedule", create_args({{"kind", "every_interval"}, {"seconds", 60}}));
  {
    auto c = st_->db->lock();
    store::delete_task(*c, task_);
  }
  EXPECT_EQ(rows(), 0u);
}

}  // namespace
}  // namespace tw::scheduler::testing
