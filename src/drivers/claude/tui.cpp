// Claude Code and Qoder in their own interactive interface (the TUI mode): the command
// line, the session it resumes or starts, and what is settled when the mode ends.
#include <uuid/uuid.h>

#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "dispatch/state.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/cli.h"
#include "drivers/launch/cli_path.h"
#include "drivers/launch/launch.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::claude {

namespace {

std::string_view tui_permission_mode(PermissionMode mode, bool* degraded) {
  *degraded = false;
  switch (mode) {
    case PermissionMode::kDefault:
      return "default";
    case PermissionMode::kPlan:
      return "plan";
    case PermissionMode::kAcceptEdits:
      return "acceptEdits";
    case PermissionMode::kAuto:
      *degraded = true;
      return "acceptEdits";
    case PermissionMode::kDontAsk:
      *degraded = true;
      return "default";
    case PermissionMode::kBypassPermissions:
      return "bypassPermissions";
  }
  return "default";
}

std::string new_session_uuid() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

bool transcript_exists(bool qoder, std::string_view cwd, std::string_view id) {
  try {
    std::error_code ec;
    return std::filesystem::exists(session::claude_session_transcript_path(qoder, cwd, id), ec);
  } catch (const AppError&) {
    return false;  // an id that cannot name a file, or no home
  }
}

}  // namespace

uint64_t qoder_tui_context_window(uint64_t value) {
  constexpr uint64_t kMiB = 1048576, kKiB = 1024;
  if (value != 0 && value % kMiB == 0) return value / kMiB * 1000000;
  if (value != 0 && value % kKiB == 0) return value / kKiB * 1000;
  return value;
}

std::pair<platform::PtyCommand, bool> claude_tui_command(bool qoder, const std::string& program,
                                                         const ClaudeProviderLaunch& options, store::Effort effort,
                                                         std::optional<uint64_t> context_window,
                                                         PermissionMode permission_mode, const TuiSession& session,
                                                         const std::optional<ProxyEnv>& proxy,
                                                         const std::vector<store::EnvVar>& user_env,
                                                         const std::string& cwd) {
  platform::PtyCommand cmd;
  cmd.program = program;
  cmd.cwd = cwd;
  cmd.label = qoder ? "qoder" : "claude";
  bool degraded = false;
  for (const auto& v : user_env) cmd.env.emplace_back(v.key, v.value);
  // The id as one argument, so that none can read as an option of its own.
  const std::string id_arg = (session.resume ? "--resume=" : "--session-id=") + session.id;
  if (qoder) {
    cmd.args = {id_arg};
    if (context_window) {
      cmd.args.push_back("--context-window");
      cmd.args.push_back(std::to_string(qoder_tui_context_window(*context_window)));
    }
  } else {
    cmd.args = {"--model", options.model, "--permission-mode",
                std::string(tui_permission_mode(permission_mode, &degraded)), id_arg};
    cmd.env.emplace_back("CLAUDE_CODE_EFFORT_LEVEL", std::string(store::to_wire(effort)));
    cmd.env.emplace_back("CLAUDE_CODE_ENTRYPOINT", "tarnwheel");
  }
  if (options.base_url) cmd.env.emplace_back("ANTHROPIC_BASE_URL", *options.base_url);
  if (options.api_key) {
    cmd.env.emplace_back(options.api_key_style ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN", *options.api_key);
  }
  if (options.opus_model) cmd.env.emplace_back("ANTHROPIC_DEFAULT_OPUS_MODEL", *options.opus_model);
  if (options.sonnet_model) cmd.env.emplace_back("ANTHROPIC_DEFAULT_SONNET_MODEL", *options.sonnet_model);
  if (options.haiku_model) cmd.env.emplace_back("ANTHROPIC_DEFAULT_HAIKU_MODEL", *options.haiku_model);
  for (auto& pair : agent_io::tui_proxy_env(proxy)) cmd.env.push_back(std::move(pair));
  return {std::move(cmd), degraded};
}

std::optional<std::string> resumable_session_id(bool qoder, std::optional<std::string_view> worktree,
                                                std::string_view workspace,
                                                const std::optional<std::string>& session_id) {
  // An id that would read as an option never reaches the command line.
  if (!session_id || session_id->empty() || session_id->front() == '-') return std::nullopt;
  std::string cwd = session::locate_session_transcript(qoder, worktree, workspace, std::string_view(*session_id));
  if (!transcript_exists(qoder, cwd, *session_id)) return std::nullopt;
  return session_id;
}

boost::asio::awaitable<driver::TuiLaunch> ClaudeAgent::prepare_tui_launch(dispatch::App& app, state::AppState& st,
                                                                          store::Task task,
                                                                          store::Workspace workspace) {
  const bool qoder = task.cli_kind == CliKind::kQoder;
  const int64_t task_id = task.id;
  std::optional<std::string_view> worktree;
  if (task.worktree_path) worktree = *task.worktree_path;
  // 1. Resume the stored session when its transcript exists, else a new one.
  const auto& stored = qoder ? task.qoder_session_id : task.claude_session_id;
  TuiSession session;
  if (auto id = resumable_session_id(qoder, worktree, workspace.path, stored)) {
    session = {*id, true};
  } else {
    session = {new_session_uuid(), false};
  }
  // 2-3. A turn in flight refuses; otherwise the stream-JSON process gives the session up.
  auto driver = app.try_state<ClaudeDriver>();
  if (driver) {
    bool busy = false;
    driver->procs().with_task(task_id, [&](ClaudeProcess& p) { busy = p.turn_state != TurnState::kIdle; });
    if (busy) throw AppError::invalid("任务正在运行:等当前轮次结束后再进入终端");
    try {
      co_await driver->stop_claude_process(task_id);
    } catch (const std::exception& e) {
      log_line("[tui]", "task " + std::to_string(task_id) + ": stopping the process failed: " + e.what());
    }
  }
  // 4. Settings, after the stop.
  std::optional<ProxyEnv> global;
  if (!qoder) global = send::global_proxy_for_send(app);
  std::vector<store::EnvVar> env;
  ClaudeProviderLaunch options;
  std::optional<uint64_t> context_window;
  std::optional<ProxyEnv> proxy;
  std::optional<std::string> override_path;
  {
    auto c = st.db->lock();
    env = store::get_env_vars(*c);
    if (qoder) {
      std::string model = task.qoder_model ? *task.qoder_model : "auto";
      context_window = send::qoder_context_window(task.qoder_context_window, *c, model);
      options = qoder_launch_options(task.qoder_model);
    } else {
      auto rows = store::load_model_providers(*c);
      options = resolve_claude_launch(task.model, task.provider_id, task.provider_model, rows);
      proxy = send::provider_proxy_env(rows, send::find_claude_provider(rows, task.provider_id), "claude-oauth", global);
    }
    override_path = store::get_cli_path(*c, task.cli_kind);
    // Stored before the process starts, so the end of the mode finds the transcript.
    if (!session.resume) {
      if (qoder) {
        store::set_qoder_session_id(*c, task_id, session.id);
      } else {
        store::set_claude_session_id(*c, task_id, session.id);
      }
    }
  }
  auto db = st.db;
  auto undo = [db, task_id, qoder, resume = session.resume] {
    if (resume) return;
    auto c = db->lock();
    if (qoder) {
      store::clear_qoder_session_id(*c, task_id);
    } else {
      store::clear_claude_session_id(*c, task_id);
    }
  };
  try {
    // 5-7.
    std::optional<std::string_view> configured;
    if (override_path) configured = *override_path;
    std::string program =
        cli_path::resolve_cli_binary(claude::cli_of(task.cli_kind), configured).string();
    std::optional<std::string_view> sid;
    if (session.resume) sid = session.id;
    std::string cwd = session::locate_session_transcript(qoder, worktree, workspace.path, sid);
    auto [cmd, degraded] = claude_tui_command(qoder, program, options, task.effort, context_window,
                                              task.permission_mode, session, proxy, env, cwd);
    driver::TuiLaunch launch;
    launch.command = std::move(cmd);
    launch.permission_degraded = degraded;
    launch.undo = undo;
    co_return launch;
  } catch (...) {
    try {
      undo();
    } catch (const std::exception& e) {
      log_line("[tui]", std::string("the failed launch not undone: ") + e.what());
    }
    throw;
  }
}

void ClaudeAgent::tui_ended(state::AppState& st, const store::Task& task, const store::Workspace& workspace) {
  const bool qoder = task.cli_kind == CliKind::kQoder;
  const auto& id = qoder ? task.qoder_session_id : task.claude_session_id;
  if (!id || id->empty()) return;
  std::optional<std::string_view> worktree;
  if (task.worktree_path) worktree = *task.worktree_path;
  std::string cwd = session::locate_session_transcript(qoder, worktree, workspace.path, std::string_view(*id));
  if (transcript_exists(qoder, cwd, *id)) return;
  // The CLI never wrote the session: a later send must not try to resume it.
  try {
    auto c = st.db->lock();
    if (qoder) {
      store::clear_qoder_session_id(*c, task.id);
    } else {
      store::clear_claude_session_id(*c, task.id);
    }
  } catch (const std::exception& e) {
    log_line("[tui]", "task " + std::to_string(task.id) + ": session id not cleared: " + e.what());
  }
}

}  // namespace tw::claude
