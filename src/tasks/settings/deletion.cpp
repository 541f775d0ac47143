// Deleting a task and removing a workspace. Every agent family's live process of the
// task is ended first (a deleted row must leave no agent running on its behalf), then the
// rows go, then the tasks' private checkpoint folders are removed in the background.
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "dispatch/blocking.h"
#include "drivers/driver/driver.h"
#include "platform/orphan_guard.h"
#include "platform/strays.h"
#include "session/emitter.h"
#include "store/workspaces.h"
#include "tasks/settings/internal.h"

namespace tw::config_cmds {
namespace {

// Everything live that belongs to the task: its TUI session, each family's process or
// session, and its pending permission prompts. Never fails.
asio::awaitable<void> end_everything_live(const Ctx& ctx, int64_t id) {
  const Hooks& h = *ctx.hooks;
  quietly_sync("[delete_task]", id, h.end_task_tui_if_active);
  for (auto& [family, d] : driver::each_driver(*ctx.app)) {
    const std::function<asio::awaitable<void>(int64_t)> clean_up = [&, family = family, d = d](int64_t task_id) {
      return d->clean_up_on_delete(*ctx.app, *ctx.st, driver::TaskRef{task_id, family});
    };
    co_await quietly("[delete_task]", id, clean_up);
  }
  if (auto emitter = ctx.app->try_state<session::TaskEventEmitter>()) {
    emitter->waiting_prompts().forget(std::to_string(id));
  }
  // A tool that cleared its environment and left its session carries nothing that ties it
  // to this task; once its agent has ended, what we adopted and still runs goes too.
  if (auto guard = ctx.app->try_state<platform::OrphanGuard>()) {
    std::function<void()> end = [instance = guard->instance()] { platform::end_adopted_strays(instance); };
    co_await on_blocking(*ctx.app, end);
  }
}

// Removes <data dir>/checkpoints/<id> with its content. The id is written in decimal, so
// the folder is always one component below "checkpoints"; a "checkpoints" that is a
// symbolic link is left alone rather than followed out of the data directory.
void remove_checkpoint_folder(const std::filesystem::path& data_dir, int64_t id) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = data_dir / "checkpoints";
  auto root_status = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(root_status)) return;
  fs::path folder = root / std::to_string(id);
  if (!fs::exists(fs::symlink_status(folder, ec))) return;
  fs::remove_all(folder, ec);  // a symbolic link is removed itself, never followed
  if (ec) {
    log_line("[checkpoint]", "delete_store failed task " + std::to_string(id) + ": io error: " +
                                 ec.message());
  }
}

void remove_checkpoints_later(const Ctx& ctx, std::vector<int64_t> ids) {
  asio::post(ctx.app->blocking(), [dir = ctx.data_dir(), ids = std::move(ids)] {
    for (int64_t id : ids) remove_checkpoint_folder(dir, id);
  });
}

// A blocking job whose failure is not an error of ours reads as the pool's failure.
asio::awaitable<void> blocking_job(const Ctx& ctx, const std::function<void()>& f) {
  std::function<void()> job = [&f] {
    try {
      f();
    } catch (const AppError&) {
      throw;
    } catch (const std::exception& e) {
      throw AppError::internal(std::string("后台任务失败: ") + e.what());
    }
  };
  co_await on_blocking(*ctx.app, job);
}

// Every task row of the workspace, whatever it belongs to (ON DELETE CASCADE takes all).
std::vector<int64_t> workspace_task_ids(store::Conn& c, int64_t workspace_id) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(c.db(), "SELECT id FROM tasks WHERE workspace_id = ?1 ORDER BY id", -1,
                         &raw, nullptr) != SQLITE_OK) {
    throw AppError::io(sqlite3_errmsg(c.db()));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  sqlite3_bind_int64(raw, 1, workspace_id);
  std::vector<int64_t> ids;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(raw, 0));
  if (rc != SQLITE_DONE) throw AppError::io(sqlite3_errmsg(c.db()));
  return ids;
}

}  // namespace

void register_deletion(dispatch::Dispatcher& d) {
  d.on_async("delete_task", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("taskId");
    Ctx ctx = make_ctx(a);
    return [=]() -> asio::awaitable<Json> {
      co_await end_everything_live(ctx, id);
      std::function<void()> remove_row = [&ctx, id] {
        auto g = ctx.db().lock();
        store::delete_task(*g, id);
      };
      co_await blocking_job(ctx, remove_row);
      remove_checkpoints_later(ctx, {id});
      co_return Json();
    };
  });

  d.on_async("remove_workspace", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t workspace_id = a.integer("workspaceId");
    Ctx ctx = make_ctx(a);
    return [=]() -> asio::awaitable<Json> {
      // Every task row the workspace row takes with it, group-chat and board tasks too.
      std::vector<int64_t> ids;
      {
        auto g = ctx.db().lock();
        ids = workspace_task_ids(*g, workspace_id);
      }
      for (int64_t id : ids) co_await end_everything_live(ctx, id);
      std::function<void()> remove_row = [&ctx, workspace_id] {
        if (ctx.hooks->kill_workspace_terminals) ctx.hooks->kill_workspace_terminals(workspace_id);
        auto g = ctx.db().lock();
        store::delete_workspace(*g, workspace_id);
      };
      co_await blocking_job(ctx, remove_row);
      remove_checkpoints_later(ctx, ids);
      co_return Json();
    };
  });
}

}  // namespace tw::config_cmds
