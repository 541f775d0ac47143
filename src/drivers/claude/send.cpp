// One user turn of a Claude Code or Qoder task: the preparation (status, activity,
// provider, environment, proxy, working directory) before the process takes the turn.
#include <cstdlib>

#include <boost/asio/awaitable.hpp>

#include "dispatch/state.h"
#include "drivers/agent_io/turn.h"
#include "drivers/claude/claude.h"
#include "drivers/launch/launch.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::claude {

using store::TaskStatus;

namespace {

}  // namespace

// Claude Code and Qoder number their messages themselves for the checkpoint; the user
// ordinal keeps the notes the turn ends with.
asio::awaitable<void> ClaudeAgent::send_turn(dispatch::App& app, state::AppState& st,
                                             driver::TaskRef ref,
                                             const std::vector<session::MessagePart>& parts,
                                             const std::vector<session::DisplaySegment>& segments,
                                             std::optional<uint32_t> user_ordinal) {
  const int64_t task_id = ref.task_id;
  // 1. The task and its workspace.
  store::Task task;
  std::string workspace_path;
  {
    auto c = st.db->lock();
    task = store::get_task(*c, task_id);
    bool found = false;
    for (auto& w : store::list_workspaces(*c)) {
      if (w.id == task.workspace_id) {
        workspace_path = std::move(w.path);
        found = true;
        break;
      }
    }
    if (!found) throw AppError::not_found("workspace");
  }
  const bool qoder = task.cli_kind == CliKind::kQoder;
  auto driver = app.try_state<ClaudeDriver>();
  if (!driver) throw AppError::internal("Claude Code 驱动未启动");

  // A failed send must not leave the task shown running without a turn: the status goes
  // back to what it was (running, which no turn backs, becomes idle), in the store and in
  // the window, unless a process that ended meanwhile settled it (error, with its note).
  agent_io::RunningMark mark(*st.db, app.events(), task_id, agent_io::RunningBefore::kBecomesIdle, "[send]",
                             agent_io::RestoreNotice::kAlways);
  try {
    // 2. Running, with its activity stamped, before anything can fail on the way out.
    {
      auto c = st.db->lock();
      store::in_transaction(*c, [&] {
        mark.mark(*c, task.status);
        store::touch_task_activity(*c, task_id);
      });
    }

    // 3-5. Effort, permission mode, the user's environment, provider and proxy.
    ClaudeLaunch launch;
    launch.cli_kind = task.cli_kind;
    launch.effort = task.effort;
    std::optional<std::string> session_id;
    std::optional<ProxyEnv> global;
    if (!qoder) global = send::global_proxy_for_send(app);
    {
      auto c = st.db->lock();
      launch.env = store::get_env_vars(*c);
      if (qoder) {
        session_id = task.qoder_session_id;
        launch.qoder_effort = send::qoder_effort_name(task.qoder_effort);
        launch.permission_mode =
            task.qoder_permission == store::PermissionMode::kPlan ? store::PermissionMode::kDefault : task.qoder_permission;
        std::string model = task.qoder_model ? *task.qoder_model : "auto";
        launch.context_window = send::qoder_context_window(task.qoder_context_window, *c, model);
        launch.provider = qoder_launch_options(task.qoder_model);
        // No proxy for Qoder: its process keeps whatever proxy it inherits.
      } else {
        session_id = task.claude_session_id;
        launch.permission_mode = task.permission_mode;
        auto rows = store::load_model_providers(*c);
        launch.provider = resolve_claude_launch(task.model, task.provider_id, task.provider_model, rows);
        launch.proxy =
            send::provider_proxy_env(rows, send::find_claude_provider(rows, task.provider_id), "claude-oauth", global);
      }
    }

    // 6. The folder in which the session can be resumed.
    std::optional<std::string_view> worktree;
    if (task.worktree_path) worktree = *task.worktree_path;
    std::optional<std::string_view> sid;
    if (session_id) sid = *session_id;
    std::string cwd = session::locate_session_transcript(qoder, worktree, workspace_path, sid);

    // 7-8. Tell the window, then hand the turn over (the driver takes the checkpoint).
    mark.show();
    SendTurn turn;
    turn.task_id = task_id;
    turn.parts = parts;
    turn.segments = segments;
    turn.launch = std::move(launch);
    turn.session_id = std::move(session_id);
    turn.cwd = std::move(cwd);
    turn.user_ordinal = user_ordinal;
    co_await driver->claude_send_turn(std::move(turn));
    mark.hand_over();
  } catch (...) {
    // When the task's process is in a turn (this send's write reached it, or another turn
    // is under way), its reader owns the status: it ends the turn, or marks it failed when
    // the process dies.
    bool in_turn = false;
    driver->procs().with_task(task_id, [&](ClaudeProcess& p) { in_turn = p.turn_state != TurnState::kIdle; });
    if (in_turn) mark.hand_over();
    throw;
  }
}

// The launch settings are compared on the next send (claude_send_turn restarts a process
// whose launch differs), so a running turn ends with the settings it began with.
asio::awaitable<void> ClaudeAgent::apply_settings_change(dispatch::App&, state::AppState&, driver::TaskRef,
                                                         store::Task, store::Task) {
  co_return;
}

void ClaudeAgent::mcp_servers_changed(dispatch::App& app, store::CliKind family) {
  if (family != CliKind::kClaude && family != CliKind::kQoder) return;
  if (auto driver = app.try_state<ClaudeDriver>()) driver->mark_mcp_servers_stale(family);
}

}  // namespace tw::claude
