// Read-only looks into a task's session beside its transcript, each answered by the
// family's driver: workflow runs, a workflow agent's transcript, the last context usage
// and a SendMessage recipient. A family that keeps none of these answers empty.
#include "base/text/text.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace fs = std::filesystem;

namespace detail {
namespace {

// The task's family, or none when the task cannot be read (these readers then answer
// empty, never an error).
std::optional<store::CliKind> family_of(state::AppState& st, int64_t task_id) {
  try {
    auto conn = st.db->lock();
    return store::get_task(*conn, task_id).cli_kind;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json reconstruct_workflow_runs(dispatch::App& app, state::AppState& st, int64_t task_id) {
  auto kind = family_of(st, task_id);
  if (!kind) return Json::array();
  auto d = driver::find_driver(app, *kind);
  if (!d) return Json::array();
  return d->workflow_runs(st, driver::TaskRef{task_id, *kind});
}

dispatch::Reply read_workflow_agent_transcript(dispatch::App& app, state::AppState& st, int64_t task_id,
                                               const std::string& agent_id) {
  auto kind = family_of(st, task_id);
  if (!kind) return Json::array();
  auto d = driver::find_driver(app, *kind);
  if (!d) return Json::array();
  return history_json(d->workflow_agent_transcript(st, driver::TaskRef{task_id, *kind}, agent_id));
}

// The Usage record in its fixed field order, or null.
dispatch::Reply task_last_usage(dispatch::App& app, state::AppState& st, int64_t task_id) {
  store::Task task;
  try {
    auto conn = st.db->lock();
    task = store::get_task(*conn, task_id);
  } catch (const std::exception&) {
    return nullptr;
  }
  auto d = driver::find_driver(app, task.cli_kind);
  if (!d) return nullptr;
  auto usage = d->last_usage(st, driver::TaskRef{task_id, task.cli_kind});
  if (!usage) return nullptr;
  return dispatch::Reply::json_text(session::serialize_usage(*usage));
}

asio::awaitable<Json> resolve_send_message_target(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                                  int64_t task_id, std::string to) {
  store::CliKind kind;
  {
    auto conn = st->db->lock();
    // The task's failure is the answer, as is the driver's reading of the store.
    kind = store::get_task(*conn, task_id).cli_kind;
  }
  auto d = driver::find_driver(*app, kind);
  if (!d) co_return nullptr;
  auto id = d->send_message_target(*st, driver::TaskRef{task_id, kind}, to);
  co_return id ? Json(*id) : Json(nullptr);
}

}  // namespace

void register_session_read_commands(dispatch::Dispatcher& d) {
  d.on_blocking("reconstruct_workflow_runs", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto task_id = a.integer("taskId");
    auto& st = a.state<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [task_id, &st, app] { return reconstruct_workflow_runs(*app, st, task_id); };
  });

  d.on_blocking("read_workflow_agent_transcript", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto task_id = a.integer("taskId");
    auto agent_id = a.text("agentId");
    auto& st = a.state<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [task_id, agent_id, &st, app] { return read_workflow_agent_transcript(*app, st, task_id, agent_id); };
  });

  d.on_blocking("task_last_usage", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto task_id = a.integer("taskId");
    auto& st = a.state<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [task_id, &st, app] { return task_last_usage(*app, st, task_id); };
  });

  d.on_async("resolve_send_message_target", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    auto to = a.text("to");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [task_id, to, st, app] { return resolve_send_message_target(app, st, task_id, to); };
  });
}

}  // namespace detail
}  // namespace tw::task_cmds
