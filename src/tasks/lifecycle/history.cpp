// load_history: a task's conversation read back from its agent's own session record.
#include "drivers/codex/codex.h"
#include "drivers/hermes/hermes.h"
#include "drivers/kimi/kimi.h"
#include "drivers/pi/pi.h"
#include "platform/platform.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace detail {
namespace {

bool blank(const std::optional<std::string>& s) { return !s || s->empty(); }

// A Pi task: what its live process holds, else the session file Pi wrote. No process is
// started for this.
asio::awaitable<dispatch::Reply> load_pi_history(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                                 int64_t task_id) {
  auto driver = app->try_state<pi::PiDriver>();
  if (driver && driver->has_process(task_id)) {
    Json command = Json::object();
    command["type"] = "get_messages";
    Json data = co_await driver->pi_rpc_request(task_id, std::move(command), false);
    std::vector<Json> messages;
    if (data.is_array()) messages = data.get<std::vector<Json>>();
    else if (data.is_object() && data.contains("messages") && data["messages"].is_array())
      messages = data["messages"].get<std::vector<Json>>();
    co_return history_json(pi::pi_messages_to_history(messages));
  }
  std::optional<std::string> path;
  {
    auto conn = st->db->lock();
    path = pi::pi_session_path_get(*conn, task_id);
  }
  if (!path) co_return Json::array();
  auto read = [file = *path] { return history_json(pi::load_pi_session_history(file)); };
  dispatch::Reply answer = co_await on_blocking(*app, read);
  co_return answer;
}

}  // namespace

asio::awaitable<dispatch::Reply> load_history(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                   int64_t task_id) {
  store::Task task;
  {
    auto conn = st->db->lock();
    task = store::get_task(*conn, task_id);
  }
  if (auto d = driver::find_driver(*app, task.cli_kind)) {
    driver::TaskRef ref{task_id, task.cli_kind};
    auto entries = co_await d->load_history(*app, *st, ref);
    // Written out on the blocking pool: the entries die there, and the answer (often many
    // megabytes) leaves as the text the window receives.
    auto write = [entries = std::move(entries)] { return history_json(entries); };
    dispatch::Reply answer = co_await on_blocking(*app, std::move(write));
    co_return answer;
  }
  switch (task.cli_kind) {
    case store::CliKind::kCodex: {
      if (!task.codex_thread_id) co_return Json::array();
      // The thread's rollout files are found by walking the sessions folders.
      auto read = [thread = *task.codex_thread_id] { return history_json(session::load_codex_rollout_history(thread)); };
      dispatch::Reply answer = co_await on_blocking(*app, read);
      co_return answer;
    }
    case store::CliKind::kKimi: {
      if (!task.kimi_session_id) co_return Json::array();
      auto read = [session = *task.kimi_session_id] { return history_json(kimi::load_kimi_history(session)); };
      dispatch::Reply answer = co_await on_blocking(*app, read);
      co_return answer;
    }
    case store::CliKind::kHermes: {
      if (!task.hermes_session_id) co_return Json::array();
      // Hermes keeps the session; it is exported into a private folder of ours.
      auto read = [session = *task.hermes_session_id, task_id, dir = st->data_dir / "hermes-export",
                   guard = app->try_state<platform::OrphanGuard>()] {
        return history_json(hermes::load_hermes_history(session, task_id, dir, guard));
      };
      dispatch::Reply answer = co_await on_blocking(*app, read);
      co_return answer;
    }
    case store::CliKind::kOpencode: {
      {
        auto conn = st->db->lock();
        require_workspace(find_workspace(store::list_workspaces(*conn), task.workspace_id));
      }
      if (blank(task.opencode_session_id)) co_return Json::array();
      co_return history_json(co_await load_opencode_history(app, st, task_id));
    }
    case store::CliKind::kClaude:
    case store::CliKind::kQoder:
    case store::CliKind::kDsh:
      break;  // served by its driver when one is registered
    case store::CliKind::kPi:
      co_return co_await load_pi_history(app, st, task_id);
  }
  // The family's session exists, but its reader belongs to a driver this build lacks.
  throw family_unavailable(task.cli_kind, "load_history");
}

void register_history_commands(dispatch::Dispatcher& d) {
  d.on_async("load_history", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [task_id, st, app] { return load_history(app, st, task_id); };
  });
}

}  // namespace detail
}  // namespace tw::task_cmds
