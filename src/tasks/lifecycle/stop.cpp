// Stopping a turn (the process ends, the unfinished prompt leaves the transcript) and
// interrupting one (the agent abandons the turn and keeps running).
#include <chrono>

#include "drivers/claude/claude.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace fs = std::filesystem;

namespace detail {
namespace {

std::string task_str(int64_t id) { return std::to_string(id); }

// The transcript of the task's current session; none on any failure.
std::optional<fs::path> orphan_jsonl_path(state::AppState& st, int64_t task_id) {
  try {
    auto conn = st.db->lock();
    SessionPlace p = read_session_place(*conn, task_id);
    if (!p.workspace || !p.session_id) return std::nullopt;
    return session::claude_session_transcript_path(p.qoder, p.cwd, *p.session_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The sidecar of the task's current session; none on any failure.
std::optional<fs::path> task_session_jsonl_path(state::AppState& st, int64_t task_id) {
  try {
    auto conn = st.db->lock();
    SessionPlace p = read_session_place(*conn, task_id);
    if (!p.workspace || !p.session_id) return std::nullopt;
    return session::claude_session_sidecar_path(p.qoder, p.cwd, *p.session_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the stopped prompt's lines out of the transcript. The transcript is copied aside
// first, and the session is given up only when no real user message is left in it.
void roll_back_stopped_prompt(state::AppState& st, int64_t task_id, store::CliKind kind,
                              const fs::path& transcript, const std::set<std::string>& baseline) {
  std::error_code ec;
  std::optional<fs::path> backup;
  if (fs::exists(transcript, ec)) {
    fs::path copy = transcript.parent_path() /
                    (transcript.filename().string() + ".bak." + std::to_string(now_ms()));
    fs::copy_file(transcript, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      log_line("[stop_task]", "rollback jsonl " + transcript.string() +
                                  " failed: backup: " + ec.message());
      return;
    }
    backup = copy;
  }

  session::RollbackOutcome outcome;
  try {
    outcome = session::rollback_jsonl(transcript, baseline);
  } catch (const std::exception& e) {
    log_line("[stop_task]", "rollback jsonl " + transcript.string() + " failed: " + e.what());
    return;
  }
  const bool orphan =
      !outcome.earlier_prompts_kept && session::count_user_messages(transcript) == 0;
  // The copy goes only when the transcript stays exactly as it was.
  if (!outcome.rewritten && !orphan && backup) fs::remove(*backup, ec);
  if (!orphan) return;

  // An orphan: no message of the user is left, so the next send starts a new session.
  // The transcript itself goes; its copy made above stays.
  if (!fs::remove(transcript, ec) || ec) {
    log_line("[stop_task]", "remove orphan jsonl " + transcript.string() + " failed: " +
                                (ec ? ec.message() : std::string("No such file or directory")));
  }
  if (auto sidecar = task_session_jsonl_path(st, task_id)) session::delete_sidecar(*sidecar);
  try {
    auto conn = st.db->lock();
    store::clear_session_id_for_kind(*conn, task_id, kind);
  } catch (const std::exception& e) {
    log_line("[stop_task]", "clear_task_dialect_session(" + task_str(task_id) + ") failed: " + e.what());
  }
}

asio::awaitable<Json> stop_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                int64_t task_id) {
  TaskCmdsHooks hooks = hooks_of(*app);
  if (tui_holds(hooks, task_id)) throw AppError::invalid(std::string(kTuiHoldsText));
  store::CliKind kind;
  {
    auto conn = st->db->lock();
    kind = store::get_task(*conn, task_id).cli_kind;
  }
  if (auto d = driver::find_driver(*app, kind)) {
    driver::TaskRef task{task_id, kind};
    co_await d->stop(*app, *st, task);
    co_return nullptr;
  }
  if (!is_claude_family(kind)) throw family_unavailable(kind, "stop_task");
  if (!hooks.stop_claude_process) throw family_unavailable(store::CliKind::kClaude, "stop_task");

  std::optional<std::set<std::string>> baseline = co_await hooks.stop_claude_process(task_id);
  std::optional<fs::path> transcript = orphan_jsonl_path(*st, task_id);
  {
    auto conn = st->db->lock();
    store::set_task_status(*conn, task_id, store::TaskStatus::kIdle);
  }
  if (baseline && transcript) {
    auto cleanup = [st, task_id, kind, path = *transcript, keep = *baseline] {
      roll_back_stopped_prompt(*st, task_id, kind, path, keep);
    };
    co_await on_blocking(*app, cleanup);
  }
  emit_task_status(*app, task_id, store::TaskStatus::kIdle);
  co_return nullptr;
}

asio::awaitable<Json> interrupt_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                     int64_t task_id) {
  TaskCmdsHooks hooks = hooks_of(*app);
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
  if (!is_claude_family(kind)) throw family_unavailable(kind, "interrupt_task");
  if (!hooks.claude_interrupt) throw family_unavailable(store::CliKind::kClaude, "interrupt_task");
  co_await hooks.claude_interrupt(task_id);
  co_return nullptr;
}

}  // namespace

void register_stop_commands(dispatch::Dispatcher& d) {
  d.on_async("stop_task", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id] { return stop_task(app, st, task_id); };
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
