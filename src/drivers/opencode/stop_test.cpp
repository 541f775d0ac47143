// Deleting an OpenCode task through its driver: the task's permission prompts go whatever
// the abort gave, and only the task's.
#include <gtest/gtest.h>

#include "drivers/opencode/test_fixture.h"

namespace tw::opencode {
namespace {

void record_prompt(OpencodePermissions& permissions, int64_t task_id) {
  permissions.record(task_id, "perm-1", "ses-1", Json{{"request_id", "perm-1"}});
}

bool has_prompts(const OpencodePermissions& permissions, int64_t task_id) {
  const bool asked = permissions.asking_session(task_id, "perm-1").has_value();
  const bool pending = !permissions.pending(task_id).empty();
  EXPECT_EQ(asked, pending) << "task " << task_id;
  return asked;
}

TEST(OpencodeAgent, DeletionForgetsTheTasksPromptsWhateverTheAbortGave) {
  DriverFixture f;
  dispatch::App app(f.io, f.sink);
  OpencodeAgent agent(f.permissions);
  const int64_t idle = f.task(), kept = f.task();
  const int64_t missing = 987654;  // no such row: the abort cannot find the task's folder
  for (int64_t id : {idle, kept, missing}) record_prompt(*f.permissions, id);
  auto clean_up = [&](int64_t id) {
    driver::TaskRef task{id, store::CliKind::kOpencode};
    return asio::co_spawn(f.io, agent.clean_up_on_delete(app, *f.state, task), asio::use_future);
  };

  // Without the driver there is nothing to abort.
  clean_up(missing).get();
  EXPECT_FALSE(has_prompts(*f.permissions, missing));
  record_prompt(*f.permissions, missing);

  // With it, a task without a session needs no server; a failed abort is still the
  // caller's to log, after the prompts went.
  app.manage(f.driver);
  clean_up(idle).get();
  EXPECT_FALSE(has_prompts(*f.permissions, idle));
  try {
    clean_up(missing).get();
    ADD_FAILURE() << "the abort of a missing task failed quietly";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "not found: task 987654");
  }
  EXPECT_FALSE(has_prompts(*f.permissions, missing));
  EXPECT_TRUE(has_prompts(*f.permissions, kept));
  EXPECT_TRUE(f.requests("/abort").empty());
}

}  // namespace
}  // namespace tw::opencode
