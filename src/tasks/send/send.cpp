// The send entry: the TUI guard, the family branch and the Claude Code / Qoder preparation
// (status, activity, provider, environment, proxy, working directory) before the driver
// takes the turn.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "drivers/claude/claude.h"
#include "git/git.h"
#include "tasks/send/send.h"

namespace tw::send {

namespace asio = boost::asio;
using Json = nlohmann::json;
using store::CliKind;
using store::TaskStatus;

void emit_task_status(dispatch::App& app, int64_t task_id, TaskStatus status) {
  state::emit_task_status(app.events(), task_id, status);
}

std::optional<ProxyEnv> global_proxy_for_send(dispatch::App& app) {
  if (auto hooks = app.try_state<SendHooks>(); hooks && hooks->global_proxy) return hooks->global_proxy();
  // Until the dependency manager lends its proxy setting, the global proxy is the one the
  // user's system sets; say so once, so a proxy configured there is not expected to apply.
  static std::once_flag told;
  std::call_once(told, [] {
    log_line("[send]", "no dependency proxy setting available: agents get the system proxy variables");
  });
  return system_proxy_env([](const char* name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  });
}

namespace {

std::optional<ProxyEnv> global_proxy(dispatch::App& app) { return global_proxy_for_send(app); }

bool tui_holds(dispatch::App& app, int64_t task_id) {
  auto hooks = app.try_state<SendHooks>();
  return hooks && hooks->tui_holds_task && hooks->tui_holds_task(task_id);
}

// A failed send must not leave the task shown running without a turn. When the task's
// process is in a turn (this send's write reached it, or another turn is under way), its
// reader owns the status: it ends the turn, or marks it failed when the process dies.
// Otherwise a status still running goes back to what it was before the send (running,
// which no turn backs, becomes idle), in the store and in the window.
void settle_failed_send(dispatch::App& app, state::AppState& st, claude::ClaudeDriver& driver, int64_t task_id,
                        TaskStatus before) {
  bool in_turn = false;
  driver.procs().with_task(task_id,
                           [&](claude::ClaudeProcess& p) { in_turn = p.turn_state != claude::TurnState::kIdle; });
  if (in_turn) return;
  TaskStatus back = before == TaskStatus::kRunning ? TaskStatus::kIdle : before;
  try {
    auto c = st.db->lock();
    // A process that ended meanwhile has settled the turn itself (error, with its note).
    if (store::get_task(*c, task_id).status != TaskStatus::kRunning) return;
    store::set_task_status(*c, task_id, back);
  } catch (const std::exception& e) {
    log_line("[send]", "task " + std::to_string(task_id) + ": status not restored: " + e.what());
  }
  emit_task_status(app, task_id, back);
}

asio::awaitable<void> send_claude(dispatch::App& app, state::AppState& st, int64_t task_id,
                                  const std::vector<session::MessagePart>& parts,
                                  const std::vector<session::DisplaySegment>& segments) {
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
  auto driver = app.try_state<claude::ClaudeDriver>();
  if (!driver) throw AppError::internal("Claude Code 驱动未启动");
  const TaskStatus before = task.status;

  bool marked = false;
  try {
    // 2. Running, with its activity stamped, before anything can fail on the way out.
    {
      auto c = st.db->lock();
      store::set_task_status(*c, task_id, TaskStatus::kRunning);
      marked = true;
      store::touch_task_activity(*c, task_id);
    }

    // 3-5. Effort, permission mode, the user's environment, provider and proxy.
    claude::ClaudeLaunch launch;
    launch.cli_kind = task.cli_kind;
    launch.effort = task.effort;
    std::optional<std::string> session_id;
    std::optional<ProxyEnv> global;
    if (!qoder) global = global_proxy(app);
    {
      auto c = st.db->lock();
      launch.env = store::get_env_vars(*c);
      if (qoder) {
        session_id = task.qoder_session_id;
        launch.qoder_effort = qoder_effort_name(task.qoder_effort);
        launch.permission_mode =
            task.qoder_permission == store::PermissionMode::kPlan ? store::PermissionMode::kDefault : task.qoder_permission;
        std::string model = task.qoder_model ? *task.qoder_model : "auto";
        launch.context_window = qoder_context_window(task.qoder_context_window, *c, model);
        launch.provider = qoder_launch_options(task.qoder_model);
        // No proxy for Qoder: its process keeps whatever proxy it inherits.
      } else {
        session_id = task.claude_session_id;
        launch.permission_mode = task.permission_mode;
        auto rows = store::load_model_providers(*c);
        launch.provider = resolve_claude_launch(task.model, task.provider_id, task.provider_model, rows);
        launch.proxy = provider_proxy_env(rows, find_claude_provider(rows, task.provider_id), "claude-oauth", global);
      }
    }

    // 6. The folder in which the session can be resumed.
    std::optional<std::string_view> worktree;
    if (task.worktree_path) worktree = *task.worktree_path;
    std::optional<std::string_view> sid;
    if (session_id) sid = *session_id;
    std::string cwd = session::locate_session_transcript(qoder, worktree, workspace_path, sid);

    // 7-8. Tell the window, then hand the turn over (the driver takes the checkpoint).
    emit_task_status(app, task_id, TaskStatus::kRunning);
    claude::SendTurn turn;
    turn.task_id = task_id;
    turn.parts = parts;
    turn.segments = segments;
    turn.launch = std::move(launch);
    turn.session_id = std::move(session_id);
    turn.cwd = std::move(cwd);
    co_await driver->claude_send_turn(std::move(turn));
  } catch (...) {
    if (marked) settle_failed_send(app, st, *driver, task_id, before);
    throw;
  }
}

}  // namespace

asio::awaitable<void> send_message_inner(dispatch::App& app, state::AppState& st, int64_t task_id,
                                         const std::vector<session::MessagePart>& parts,
                                         const std::vector<session::DisplaySegment>& segments,
                                         std::optional<uint32_t> user_ordinal) {
  // Claude Code and Qoder number their messages themselves; the ordinal serves the
  // families that take their checkpoint here.
  if (tui_holds(app, task_id)) throw AppError::invalid(std::string(kTuiHoldsText));
  CliKind kind;
  {
    auto c = st.db->lock();
    kind = store::get_task(*c, task_id).cli_kind;
  }
  if (auto d = driver::find_driver(app, kind)) {
    driver::TaskRef ref{task_id, kind};
    co_await d->send_turn(app, st, ref, parts, segments, user_ordinal);
    co_return;
  }
  switch (kind) {
    case CliKind::kClaude:
    case CliKind::kQoder:
      co_await send_claude(app, st, task_id, parts, segments);
      co_return;
    default:
      break;
  }
  throw AppError::invalid(family_product(kind) + " 的驱动尚未接入，暂不能发送消息");
}

// ---------------------------------------------------------------------------------------
// The command

namespace {

// Argument errors in the dispatcher's own words, so the window sees one convention.
dispatch::ArgError arg_error(std::string_view key, std::string_view what) {
  return dispatch::ArgError("invalid args `" + std::string(key) + "` for command `send_message`: " +
                            std::string(what));
}

std::vector<session::MessagePart> read_parts(dispatch::Args& a) {
  Json v = a.value("parts");
  try {
    return session::deserialize_message_parts(v);
  } catch (const std::exception& e) {
    throw arg_error("parts", e.what());
  }
}

std::vector<session::DisplaySegment> read_segments(dispatch::Args& a) {
  Json v = a.value("displaySegments");
  try {
    return session::deserialize_display_segments(v);
  } catch (const std::exception& e) {
    throw arg_error("displaySegments", e.what());
  }
}

std::optional<uint32_t> read_user_ordinal(dispatch::Args& a) {
  auto v = a.opt_value("userOrdinal");
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_unsigned() || v->is_number_integer()) {
    bool negative = v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() < 0;
    if (!negative && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
      return static_cast<uint32_t>(v->get<uint64_t>());
    }
    throw arg_error("userOrdinal", "invalid value: " + dispatch::describe_json(*v) + ", expected u32");
  }
  throw arg_error("userOrdinal", "invalid type: " + dispatch::describe_json(*v) + ", expected u32");
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("send_message", [](dispatch::Args& a) -> dispatch::AsyncBody {
    const int64_t task_id = a.integer("taskId");
    auto parts = read_parts(a);
    auto segments = read_segments(a);
    auto ordinal = read_user_ordinal(a);
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id, parts = std::move(parts), segments = std::move(segments),
            ordinal]() -> asio::awaitable<Json> {
      co_await send_message_inner(*app, *st, task_id, parts, segments, ordinal);
      co_return Json(nullptr);
    };
  });
}

// ---------------------------------------------------------------------------------------
// Set-up

void install(dispatch::App& app) {
  auto st = app.try_state<state::AppState>();
  if (!st || !st->db) {
    log_line("[send]", "AppState not ready: the Claude Code driver is not started");
    return;
  }
  if (!app.try_state<session::TaskEventEmitter>()) {
    app.manage(std::make_shared<session::TaskEventEmitter>(&app.events()));
  }
  auto emitter = app.try_state<session::TaskEventEmitter>();
  if (!app.try_state<SendHooks>()) app.manage(std::make_shared<SendHooks>());
  if (app.try_state<claude::ClaudeDriver>()) return;

  claude::DriverServices s;
  s.app = &app;
  s.store = *st->db;
  s.emitter = emitter.get();
  s.guard = app.try_state<platform::OrphanGuard>();
  const std::filesystem::path data_dir = st->data_dir;
  s.capture_checkpoint = [data_dir](int64_t task_id, const std::string& cwd, uint32_t ordinal) {
    git::capture_turn_checkpoint(git::checkpoint_git_dir(data_dir, task_id), cwd, ordinal);
  };
  auto driver = claude::ClaudeDriver::create(std::move(s));
  app.manage(driver);
  asio::co_spawn(app.io(), driver->reap_idle_claude_processes(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log_line("[claude]", std::string("idle reaper ended: ") + err.what());
    } catch (...) {
      log_line("[claude]", "idle reaper ended");
    }
  });
}

}  // namespace tw::send
