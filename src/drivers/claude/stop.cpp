// Stopping a turn (the process ends, the unfinished prompt leaves the transcript),
// interrupting one (the agent abandons the turn and keeps running), and ending the
// process of a deleted task.
#include <chrono>

#include "dispatch/blocking.h"
#include "dispatch/state.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/session_place.h"
#include "session/sidecar.h"
#include "store/task_family_config.h"

namespace tw::claude {

namespace {

using detail::read_session_place;
using detail::SessionPlace;

std::string task_str(int64_t id) { return std::to_string(id); }

std::shared_ptr<ClaudeDriver> driver_or_refuse(dispatch::App& app, const char* command) {
  auto d = app.try_state<ClaudeDriver>();
  if (!d) throw driver::family_unavailable(CliKind::kClaude, command);
  return d;
}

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

}  // namespace

asio::awaitable<void> ClaudeAgent::stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  auto driver = driver_or_refuse(app, "stop_task");
  const int64_t task_id = task.task_id;
  const store::CliKind kind = task.family;
  std::optional<std::set<std::string>> baseline = co_await driver->stop_claude_process(task_id);
  std::optional<fs::path> transcript = orphan_jsonl_path(st, task_id);
  agent_io::store_stopped_status(app, *st.db, task_id);
  if (baseline && transcript) {
    state::AppState* state = &st;
    auto cleanup = [state, task_id, kind, path = *transcript, keep = *baseline] {
      roll_back_stopped_prompt(*state, task_id, kind, path, keep);
    };
    co_await dispatch::on_blocking(app, cleanup);
  }
  state::emit_task_status(app.events(), task_id, store::TaskStatus::kIdle);
}

asio::awaitable<void> ClaudeAgent::interrupt(dispatch::App& app, state::AppState&, driver::TaskRef task) {
  auto driver = driver_or_refuse(app, "interrupt_task");
  co_await driver->claude_interrupt(task.task_id);
}

asio::awaitable<void> ClaudeAgent::clean_up_on_delete(dispatch::App& app, state::AppState&, driver::TaskRef task) {
  if (auto driver = app.try_state<ClaudeDriver>()) co_await driver->stop_claude_process(task.task_id);
}

}  // namespace tw::claude
