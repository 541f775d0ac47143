// Read-only looks into a Claude Code / Qoder session beside its transcript: the folder it
// works in, an entered worktree, workflow runs, a workflow agent's transcript, the last
// context usage and a SendMessage recipient. Missing or unreadable files read as absent.
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "base/text/text.h"
#include "dispatch/state.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/session_place.h"

namespace tw::claude {

namespace {

using detail::read_session_place;
using detail::SessionPlace;

std::optional<std::string> read_text(const fs::path& p) {
  std::error_code ec;
  return read_file(p, ec);
}

// The run's output as shown: the "result" of a {runId, result} object (a text as it is,
// any other value indented by two), else the text unchanged.
std::string unwrap_workflow_output(const std::string& text) {
  Json v = tw::json::parse_limited<Json>(text, false);
  if (v.is_object() && v.contains("runId") && v.contains("result")) {
    const Json& r = v["result"];
    if (r.is_string()) return r.get<std::string>();
    return r.dump(2);
  }
  return text;
}

// The session place when the task has a workspace and a session; none otherwise (the
// store's own failures included: these readers answer empty, never an error).
std::optional<SessionPlace> usable_place(state::AppState& st, int64_t task_id) {
  try {
    auto c = st.db->lock();
    SessionPlace p = read_session_place(*c, task_id);
    if (!p.workspace || !p.session_id) return std::nullopt;
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string ClaudeAgent::session_folder(const store::Task& task, const std::string& workspace) {
  const bool qoder = task.cli_kind == CliKind::kQoder;
  const auto& session_id = qoder ? task.qoder_session_id : task.claude_session_id;
  std::optional<std::string_view> worktree, session;
  if (task.worktree_path) worktree = *task.worktree_path;
  if (session_id) session = *session_id;
  return session::locate_session_transcript(qoder, worktree, workspace, session);
}

bool ClaudeAgent::session_entered_worktree(const store::Task& task, const std::string& folder) {
  const bool qoder = task.cli_kind == CliKind::kQoder;
  const auto& session_id = qoder ? task.qoder_session_id : task.claude_session_id;
  if (!session_id) return false;
  return session::transcript_records_worktree(*session_id, qoder, folder);
}

Json ClaudeAgent::workflow_runs(state::AppState& st, driver::TaskRef task) {
  Json out = Json::array();
  auto p = usable_place(st, task.task_id);
  if (!p) return out;
  fs::path transcript;
  try {
    transcript = session::claude_session_transcript_path(p->qoder, p->cwd, *p->session_id);
  } catch (const AppError&) {
    return out;
  }
  std::error_code ec;
  if (!fs::exists(fs::status(transcript, ec))) return out;
  auto text = read_text(transcript);
  if (!text) {
    log_line("[reconstruct_workflow_runs]", "read jsonl failed: " + transcript.string());
    return out;
  }
  auto finished = session::workflow_runs_from_transcript(*text);
  auto launches = session::scan_workflow_launches(*text);
  if (finished.empty() && launches.empty()) return out;

  if (!finished.empty()) {
    fs::path dir;
    try {
      dir = session::claude_session_workflows_dir(p->qoder, p->cwd, *p->session_id);
    } catch (const AppError&) {
      return out;
    }
    for (const auto& [tool_use_id, run_id] : finished) {
      // The run id names a file in the folder; one that could name another file is skipped.
      if (!session::is_file_name_id(run_id)) continue;
      auto record = read_text(dir / (run_id + ".json"));
      if (!record) continue;
      if (auto run = session::read_workflow_run(*record, tool_use_id, run_id)) {
        out.push_back(session::workflow_run_to_value(*run));
      }
    }
  }
  for (const auto& launch : launches) {
    fs::path folder = launch.transcript_dir;
    auto snapshot = read_text(folder / "snapshot.json");
    if (!snapshot) continue;
    auto run = session::read_workflow_run(*snapshot, launch.tool_use_id, launch.run_id);
    if (!run) continue;
    run->result.reset();
    if (auto output = read_text(folder / "output.json")) {
      std::string shown = unwrap_workflow_output(std::string(helpers::trim_ascii(*output)));
      if (!shown.empty()) run->result = std::move(shown);
    }
    out.push_back(session::workflow_run_to_value(*run));
  }
  return out;
}

std::vector<session::HistoryEntry> ClaudeAgent::workflow_agent_transcript(state::AppState& st, driver::TaskRef task,
                                                                          const std::string& agent_id) {
  auto p = usable_place(st, task.task_id);
  if (!p) return {};
  fs::path root;
  try {
    root = session::claude_session_subagents_dir(p->qoder, p->cwd, *p->session_id) / "workflows";
  } catch (const AppError&) {
    return {};
  }
  auto file = session::workflow_agent_transcript_path(root, agent_id);
  if (!file) return {};
  return session::parse_workflow_agent_transcript(*file);
}

std::optional<session::Usage> ClaudeAgent::last_usage(state::AppState& st, driver::TaskRef task) {
  auto p = usable_place(st, task.task_id);
  if (!p) return std::nullopt;
  fs::path transcript;
  try {
    transcript = session::claude_session_transcript_path(p->qoder, p->cwd, *p->session_id);
  } catch (const AppError&) {
    return std::nullopt;
  }
  auto text = read_text(transcript);
  if (!text) return std::nullopt;
  return session::claude_transcript_last_usage(*text);
}

std::optional<std::string> ClaudeAgent::send_message_target(state::AppState& st, driver::TaskRef task,
                                                            const std::string& to) {
  SessionPlace p;
  {
    auto conn = st.db->lock();
    // The task's and the listing's failures are the answer; nothing else is.
    p = read_session_place(*conn, task.task_id);
  }
  if (!p.workspace || !p.session_id) return std::nullopt;
  fs::path folder;
  try {
    folder = session::claude_session_subagents_dir(p.qoder, p.cwd, *p.session_id);
  } catch (const AppError&) {
    return std::nullopt;
  }
  return session::find_subagent_by_name(folder, to);
}

}  // namespace tw::claude
