// Stopping a turn (the process ends, the unfinished prompt leaves the transcript) and
// interrupting one (the agent abandons the turn and keeps running).
#include "session/emitter.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace fs = std::filesystem;

boost::asio::awaitable<nlohmann::json> stop_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                                 int64_t task_id) {
  using namespace detail;
  TaskCmdsHooks hooks = hooks_of(*app);
  if (tui_holds(hooks, task_id)) throw AppError::invalid(std::string(kTuiHoldsText));
  store::CliKind kind;
  {
    auto conn = st->db->lock();
    kind = store::get_task(*conn, task_id).cli_kind;
  }
  if (auto d = driver::find_driver(*app, kind)) {
    driver::TaskRef task{task_id, kind};
    const std::string id = std::to_string(task_id);
    auto emitter = app->try_state<session::TaskEventEmitter>();
    // What the agent tells on its way out ends none of the turn's cards; they end below.
    if (emitter) emitter->open_tool_cards().hold(id);
    try {
      co_await d->stop(*app, *st, task);
    } catch (...) {
      if (emitter) emitter->open_tool_cards().drop_hold(id);
      throw;
    }
    // A stopped turn tells no end of its own: its prompts are over with it, and the tool
    // cards it left open end as interrupted.
    if (emitter) {
      emitter->waiting_prompts().forget(id);
      emitter->end_stopped_cards(id);
    }
    co_return nullptr;
  }
  throw family_unavailable(kind, "stop_task");
}

namespace detail {
namespace {

asio::awaitable<Json> interrupt_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                     int64_t task_id) {
  store::CliKind kind;
  {
    auto conn = st->db->lock();
    kind = store::get_task(*conn, task_id).cli_kind;
  }
  if (auto d = driver::find_driver(*app, kind)) {
    driver::TaskRef task{task_id, kind};
    co_await d->interrupt(*app, *st, task);
    co_return nullptr;
  }
  throw family_unavailable(kind, "interrupt_task");
}

}  // namespace

}  // namespace detail

namespace detail {

void register_stop_commands(dispatch::Dispatcher& d) {
  d.on_async("stop_task", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id] { return task_cmds::stop_task(app, st, task_id); };
  });

  d.on_async("interrupt_task", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id] { return interrupt_task(app, st, task_id); };
  });
}

}  // namespace detail
}  // namespace tw::task_cmds
