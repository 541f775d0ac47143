// migrate_opencode_session: an OpenCode session lives in the database of the folder it was
// made in, so following a worktree moves it (export from the old folder's database,
// import into the new one's) before the task points at the new folder.
#include "drivers/opencode/opencode.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds::detail {

namespace fs = std::filesystem;

asio::awaitable<Json> migrate_opencode_session(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                               int64_t task_id, std::string new_dir,
                                               std::chrono::seconds cli_limit) {
  auto driver = app->try_state<opencode::OpencodeDriver>();
  if (!driver) throw family_unavailable(store::CliKind::kOpencode, "migrate_opencode_session");
  opencode::MigrationContext ctx{driver, *st->db, st->data_dir, app->blocking().get_executor(), cli_limit};
  store::Task moved = co_await opencode::migrate_opencode_session_inner(ctx, task_id, new_dir);
  co_return task_json(moved);
}

void register_opencode_migration(dispatch::Dispatcher& d) {
  d.on_async("migrate_opencode_session", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    std::string new_dir = a.text("newDir");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id, new_dir]() -> asio::awaitable<Json> {
      dispatch::command_inflight_enter("migrate_opencode_session");
      struct Leave {
        ~Leave() { dispatch::command_inflight_leave(); }
      } leave;
      co_return co_await migrate_opencode_session(app, st, task_id, new_dir, std::chrono::seconds(60));
    };
  });
}

}  // namespace tw::task_cmds::detail
