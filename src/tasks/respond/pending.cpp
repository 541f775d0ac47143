// What a task's agent waits on, for a page that was not there when it asked: every
// permission request and question still open, as the display events the live cards were
// made from, so the page can show and answer them.
#include <memory>
#include <string>
#include <vector>

#include "session/emitter.h"
#include "store/tasks.h"
#include "tasks/respond/respond.h"

namespace tw::respond {

dispatch::Reply list_pending_interactions(dispatch::App& app, state::AppState& st, int64_t task_id) {
  std::vector<dispatch::Reply> out;
  auto emitter = app.try_state<session::TaskEventEmitter>();
  if (!emitter) return dispatch::Reply::json_array(out);
  store::TaskStatus status;
  {
    auto c = st.db->lock();
    status = store::get_task(*c, task_id).status;
  }
  const std::string key = std::to_string(task_id);
  // A prompt outlives its turn only where a turn ended without telling its end; the next
  // turn must not bring it back.
  if (status != store::TaskStatus::kRunning) {
    emitter->waiting_prompts().forget(key);
    return dispatch::Reply::json_array(out);
  }
  for (auto& text : emitter->waiting_prompts().of(key)) out.push_back(dispatch::Reply::json_text(std::move(text)));
  return dispatch::Reply::json_array(out);
}

void register_pending_commands(dispatch::Dispatcher& d) {
  d.on_sync("list_pending_interactions", [](dispatch::Args& a) -> dispatch::SyncBody {
    const int64_t task_id = a.integer("taskId");
    auto& st = a.state<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [task_id, &st, app] { return list_pending_interactions(*app, st, task_id); };
  });
}

}  // namespace tw::respond
