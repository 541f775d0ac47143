// The OpenCode room's place in the application: its set-up, and migrate_opencode_session.
// An OpenCode session lives in the database of the folder it was made in, so following a
// worktree moves it (export from the old folder's database, import into the new one's)
// before the task points at the new folder.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/inflight.h"
#include "drivers/opencode/opencode.h"
#include "platform/folders.h"
#include "platform/orphan_guard.h"
#include "store/tasks.h"

namespace tw::opencode {

namespace asio = boost::asio;

namespace {

// Answered as a value, not as the stored text: the window has always received the moved
// task with its keys in the value's order.
asio::awaitable<Json> migrate_opencode_session(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                               int64_t task_id, std::string new_dir, std::chrono::seconds cli_limit) {
  auto driver = app->try_state<OpencodeDriver>();
  if (!driver) throw driver::family_unavailable(store::CliKind::kOpencode, "migrate_opencode_session");
  MigrationContext ctx{driver, *st->db, st->data_dir, app->blocking().get_executor(), cli_limit};
  store::Task moved = co_await migrate_opencode_session_inner(ctx, task_id, new_dir);
  co_return Json::parse(store::task_to_json(moved));
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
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

void install(dispatch::App& app) {
  // Registered even when the driver cannot start here, so the commands fail with the
  // driver's own texts; set-up registers it first, so later calls only read the registry.
  // The agent and the driver share the one record of the requests asked.
  auto permissions = app.try_state<OpencodePermissions>();
  if (!permissions) {
    permissions = std::make_shared<OpencodePermissions>();
    app.manage(permissions);
  }
  if (!driver::find_driver(app, store::CliKind::kOpencode)) {
    driver::registry(app).add(store::CliKind::kOpencode, std::make_shared<OpencodeAgent>(permissions));
  }
  if (app.try_state<OpencodeDriver>()) return;
  auto st = app.try_state<state::AppState>();
  auto emitter = app.try_state<session::TaskEventEmitter>();
  if (!st || !st->db || !emitter) return;
  OpencodeServices ps;
  ps.store = *st->db;
  ps.guard = app.try_state<platform::OrphanGuard>();
  ps.data_dir = st->data_dir;
  // Tests through the program shorten how long a server started only to read stays, and
  // give the real CLI longer to come up on a busy machine.
  for (auto [name, value] : {std::pair{"TW_OPENCODE_READ_LINGER_MS", &ps.read_linger},
                             std::pair{"TW_OPENCODE_READY_TIMEOUT_MS", &ps.ready_timeout}}) {
    if (auto v = platform::env_var(name)) {
      try {
        if (auto ms = std::stoll(*v); ms > 0) *value = std::chrono::milliseconds(ms);
      } catch (const std::exception&) {
        log_line("[opencode]", std::string(name) + " is not a number of milliseconds; the default stays");
      }
    }
  }
  auto pool = std::make_shared<OpencodePool>(app.io().get_executor(), ps);
  app.manage(pool);
  asio::co_spawn(app.io(), pool->reap_idle_opencode_servers(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log_line("opencode", std::string("idle reaper ended: ") + err.what());
    }
  });
  OpencodeDriverServices ds;
  ds.store = *st->db;
  ds.emitter = emitter.get();
  ds.permissions = permissions;
  ds.pool = pool;
  dispatch::App* a = &app;
  ds.emit_status = [a](int64_t id, store::TaskStatus s) { state::emit_task_status(a->events(), id, s); };
  ds.home = platform::home_dir();
  // Tests through the program shorten the wait for the user's answer.
  if (auto v = platform::env_var("TW_OPENCODE_ANSWER_TIMEOUT_MS")) {
    try {
      if (auto ms = std::stoll(*v); ms > 0) ds.answer_timeout = std::chrono::milliseconds(ms);
    } catch (const std::exception&) {
      // A value that is not a number leaves the default.
    }
  }
  app.manage(std::make_shared<OpencodeDriver>(app.io().get_executor(), ds));
}

}  // namespace tw::opencode
