// Read-only looks into a Claude Code / Qoder session beside its transcript: workflow runs,
// a workflow agent's transcript, the last context usage and a SendMessage recipient.
#include <system_error>

#include "drivers/claude/claude.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace fs = std::filesystem;

namespace detail {
namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The run's output as shown: the "result" of a {runId, result} object (a text as it is,
// any other value indented by two), else the text unchanged.
std::string unwrap_workflow_output(const std::string& text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_object() && v.contains("runId") && v.contains("result")) {
    const Json& r = v["result"];
    if (r.is_string()) return r.get<std::string>();
    return r.dump(2);
  }
  return text;
}

// The session place when the task has a workspace and a session; none otherwise (the
// store's own failures included: these readers answer empty, never an error).
std::optional<SessionPlace> usable_place(store::Conn& c, int64_t task_id) {
  try {
    SessionPlace p = read_session_place(c, task_id);
    if (!p.workspace || !p.session_id) return std::nullopt;
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json reconstruct_workflow_runs(store::Conn& c, int64_t task_id) {
  Json out = Json::array();
  try {
    if (store::get_task(c, task_id).cli_kind == store::CliKind::kCodex) return out;
  } catch (const std::exception&) {
    return out;
  }
  auto p = usable_place(c, task_id);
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
      std::string shown = unwrap_workflow_output(trim(*output));
      if (!shown.empty()) run->result = std::move(shown);
    }
    out.push_back(session::workflow_run_to_value(*run));
  }
  return out;
}

dispatch::Reply read_workflow_agent_transcript(store::Conn& c, int64_t task_id, const std::string& agent_id) {
  auto p = usable_place(c, task_id);
  if (!p) return Json::array();
  fs::path root;
  try {
    root = session::claude_session_subagents_dir(p->qoder, p->cwd, *p->session_id) / "workflows";
  } catch (const AppError&) {
    return Json::array();
  }
  auto file = session::workflow_agent_transcript_path(root, agent_id);
  if (!file) return Json::array();
  return history_json(session::parse_workflow_agent_transcript(*file));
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
  if (task.cli_kind == store::CliKind::kOpencode) return nullptr;
  if (auto d = driver::find_driver(app, task.cli_kind)) {
    driver::TaskRef ref{task_id, task.cli_kind};
    auto usage = d->last_usage(app, st, ref);
    if (!usage) return nullptr;
    return dispatch::Reply::json_text(session::serialize_usage(*usage));
  }
  std::optional<SessionPlace> p;
  {
    auto conn = st.db->lock();
    p = usable_place(*conn, task_id);
  }
  if (!p) return nullptr;
  fs::path transcript;
  try {
    transcript = session::claude_session_transcript_path(p->qoder, p->cwd, *p->session_id);
  } catch (const AppError&) {
    return nullptr;
  }
  auto text = read_text(transcript);
  if (!text) return nullptr;
  auto usage = session::claude_transcript_last_usage(*text);
  if (!usage) return nullptr;
  return dispatch::Reply::json_text(session::serialize_usage(*usage));
}

asio::awaitable<Json> resolve_send_message_target(std::shared_ptr<state::AppState> st,
                                                  int64_t task_id, std::string to) {
  SessionPlace p;
  {
    auto conn = st->db->lock();
    // The task's and the listing's failures are the answer; nothing else is.
    p = read_session_place(*conn, task_id);
  }
  if (!p.workspace || !p.session_id || !is_claude_family(p.task.cli_kind)) co_return nullptr;
  fs::path folder;
  try {
    folder = session::claude_session_subagents_dir(p.qoder, p.cwd, *p.session_id);
  } catch (const AppError&) {
    co_return nullptr;
  }
  auto id = session::find_subagent_by_name(folder, to);
  co_return id ? Json(*id) : Json(nullptr);
}

}  // namespace

void register_session_read_commands(dispatch::Dispatcher& d) {
  d.on_sync("reconstruct_workflow_runs", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto task_id = a.integer("taskId");
    auto& st = a.state<state::AppState>("state");
    return [task_id, &st] {
      auto conn = st.db->lock();
      return reconstruct_workflow_runs(*conn, task_id);
    };
  });

  d.on_sync("read_workflow_agent_transcript", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto task_id = a.integer("taskId");
    auto agent_id = a.text("agentId");
    auto& st = a.state<state::AppState>("state");
    return [task_id, agent_id, &st] {
      auto conn = st.db->lock();
      return read_workflow_agent_transcript(*conn, task_id, agent_id);
    };
  });

  d.on_sync("task_last_usage", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto task_id = a.integer("taskId");
    auto& st = a.state<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [task_id, &st, app] { return task_last_usage(*app, st, task_id); };
  });

  d.on_async("resolve_send_message_target", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    auto to = a.text("to");
    auto st = a.state_ptr<state::AppState>("state");
    return [task_id, to, st] { return resolve_send_message_target(st, task_id, to); };
  });
}

}  // namespace detail
}  // namespace tw::task_cmds
