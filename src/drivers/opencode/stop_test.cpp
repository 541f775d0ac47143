// Deleting an OpenCode task through its driver: the task's permission prompts go whatever
// the abort gave, and only the task's.
#include <gtest/gtest.h>

#include "drivers/opencode/test_fixture.h"

namespace tw::opencode {
namespace {

void record_prompt(state::AppState& st, int64_t task_id) {
  {
    std::lock_guard lock(st.opencode_permission_sessions.mu);
    st.opencode_permission_sessions.map[task_id]["perm-1"] = "ses-1";
  }
  std::lock_guard lock(st.opencode_pending_permissions.mu);
  st.opencode_pending_permissions.map[task_id].push_back(Json{{"request_id", "perm-1"}});
}

bool has_prompts(state::AppState& st, int64_t task_id) {
  bool asked, pending;
  {
    std::lock_guard lock(st.opencode_permission_sessions.mu);
    asked = st.opencode_permission_sessions.map.count(task_id) != 0;
  }
  std::lock_guard lock(st.opencode_pending_permissions.mu);
  pending = st.opencode_pending_permissions.map.count(task_id) != 0;
  EXPECT_EQ(asked, pending) << "task " << task_id;
  return asked;
}

TEST(OpencodeAgent, DeletionForgetsTheTasksPromptsWhateverTheAbortGave) {
  DriverFixture f;
  dispatch::App app(f.io, f.sink);
  OpencodeAgent agent;
  const int64_t idle = f.task(), kept = f.task();
  const int64_t missing = 987654;  // no such row: the abort cannot find the task's folder
  for (int64_t id : {idle, kept, missing}) record_prompt(*f.state, id);
  auto clean_up = [&](int64_t id) {
    driver::TaskRef task{id, store::CliKind::kOpencode};
    return asio::co_spawn(f.io, agent.clean_up_on_delete(app, *f.state, task), asio::use_future);
  };

  // Without the driver there is nothing to abort.
  clean_up(missing).get();
  EXPECT_FALSE(has_prompts(*f.state, missing));
  record_prompt(*f.state, missing);

  // With it, a task without a session needs no server; a failed abort is still the
  // caller's to log, after the prompts went.
  app.manage(f.driver);
  clean_up(idle).get();
  EXPECT_FALSE(has_prompts(*f.state, idle));
  try {
    clean_up(missing).get();
    ADD_FAILURE() << "the abort of a missing task failed quietly";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "not found: task 987654");
  }
  EXPECT_FALSE(has_prompts(*f.state, missing));
  EXPECT_TRUE(has_prompts(*f.state, kept));
  EXPECT_TRUE(f.requests("/abort").empty());
}

}  // namespace
}  // namespace tw::opencode
