// The reader loop of one process: every output line becomes one display event, and the
// loop keeps the live record, the task's stored status and the sidecar in step with it.
#include <fstream>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/limited.h"
#include "dispatch/app.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/json_util.h"
#include "platform/folders.h"
#include "session/sidecar.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "store/turn_notes.h"

namespace tw::claude {

namespace ev = session::ev;
using store::TaskStatus;

namespace {

std::optional<fs::path> subagents_dir_of(const ClaudeProcess& p) {
  if (!p.session_id) return std::nullopt;
  try {
    return session::claude_session_subagents_dir(p.qoder(), p.cwd, *p.session_id);
  } catch (...) {
    return std::nullopt;
  }
}

const char* product_name(CliKind kind) { return kind == CliKind::kQoder ? "Qoder" : "Claude Code"; }

}  // namespace

// The per-line state of one loop; lives on the loop's coroutine frame.
struct ClaudeDriver::Reader {
  ClaudeDriver& d;
  int64_t task_id;
  uint64_t launch_id;
  std::string event_name;
  std::optional<session::Usage> last_usage;
  bool text_streamed = false;
  bool thinking_streamed = false;
  // The conversation has heard that this turn's reply may not have been kept: once a turn.
  bool reply_loss_told = false;

  void emit(DisplayEvent e) { d.services_.emitter->emit_task_event(std::to_string(task_id), event_name, std::move(e)); }

  template <class F>
  bool with(F&& f) {
    return d.procs_.with_task(task_id, std::forward<F>(f));
  }

  // One store step of the loop; its statements commit together (one commit, and its disk
  // syncs, per step). A refused step is logged with its reason and the loop goes on;
  // answers whether it is on disk.
  template <class F>
  bool store_step(F&& f, std::string_view what) {
    try {
      auto conn = d.services_.store.lock();
      store::in_transaction(*conn, [&] { f(*conn); });
      return true;
    } catch (const std::exception& err) {
      log_line("[reader_loop]", "task " + std::to_string(task_id) + ": " + std::string(what) + " not stored: " + err.what());
      return false;
    }
  }

  // The window hears the turn's final status; one the store refused shows as a failure, with
  // the note that the reply may not have been kept either.
  void settle(TaskStatus status, const std::optional<std::string>& refused) {
    dispatch::App* app = d.services_.app;
    agent_io::settle_final_status(
        app->io().get_executor(), d.services_.store,
        [app](int64_t task, TaskStatus s) { state::emit_task_status(app->events(), task, s); }, task_id, status, refused,
        "[reader_loop]", [&](const std::string& note) {
          if (refused && note == agent_io::unkept_reply_note(*refused)) {
            if (reply_loss_told) return;  // the transcript's loss was told already
            reply_loss_told = true;
          }
          emit(ev::SystemNote{note, std::string("error")});
        });
  }

  // The history shown after a restart is read from the CLI's transcript: a reply the CLI
  // could not write there is told once, under the turn.
  void tell_reply_unkept(const std::string& reason) {
    if (reply_loss_told) return;
    reply_loss_told = true;
    log_line("[reader_loop]", "task " + std::to_string(task_id) + ": the reply may be missing from the transcript: " + reason);
    emit(ev::SystemNote{agent_io::unkept_reply_note(reason), std::string("error")});
  }

  // The transcript of the process's session, when it has one and a home folder to find it
  // under; `qoder` is set on the way.
  std::optional<fs::path> session_transcript(bool& qoder) {
    std::optional<std::string> session_id;
    std::string cwd;
    with([&](ClaudeProcess& p) {
      session_id = p.session_id;
      cwd = p.cwd;
      qoder = p.qoder();
    });
    if (!session_id) return std::nullopt;
    try {
      return session::claude_session_transcript_path(qoder, cwd, *session_id);
    } catch (...) {
      return std::nullopt;
    }
  }

  // A transcript that ends inside a line after the turn lost the end of what was written last
  // (a full disk, a CLI killed while writing), which its reader then cannot read.
  void check_transcript_end() {
    if (reply_loss_told) return;
    bool qoder = false;
    auto transcript = session_transcript(qoder);
    if (!transcript) return;
    std::ifstream in(*transcript, std::ios::binary | std::ios::ate);
    if (!in) return;
    const std::streamoff size = in.tellg();
    if (size <= 0) return;
    char last = '\n';
    in.seekg(size - 1);
    if (!in.get(last) || last == '\n') return;
    tell_reply_unkept(std::string(product_name(qoder ? CliKind::kQoder : CliKind::kClaude)) + " 的会话记录末行不完整");
  }

  void mark_turn_running() {
    TurnState previous = TurnState::kIdle;
    with([&](ClaudeProcess& p) {
      previous = p.turn_state;
      p.turn_state = TurnState::kRunning;
    });
    if (previous != TurnState::kIdle) return;
    reply_loss_told = false;
    const bool stored = store_step(
        [&](store::Conn& c) {
          store::set_task_status(c, task_id, TaskStatus::kRunning);
          store::touch_task_activity(c, task_id);
        },
        "running status");
    if (stored) d.emit_task_status(task_id, TaskStatus::kRunning);
  }

  // Handles one output line; a failure is logged and the loop goes on, unless the loop is
  // being aborted.
  asio::awaitable<void> take(std::string& line, const TaskHandle::State& abort) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (is_unicode_blank(line)) co_return;
    try {
      co_await handle(line);
    } catch (const boost::system::system_error&) {
      if (abort.aborted) co_return;
      throw;
    } catch (const std::exception& err) {
      log_line("[reader_loop]", "task " + std::to_string(task_id) + ": " + err.what());
    }
  }

  asio::awaitable<void> handle(const std::string& line) {
    DisplayEvent event;
    if (auto delta = claude_stream_delta(line)) {
      event = std::move(*delta);  // a stream event carries no usage
    } else {
      if (auto lost = claude_session_writes_lost(line)) {
        // After the turn's result: the CLI could not write its transcript (a full disk).
        tell_reply_unkept(product_name(cli_kind()) + std::string(" 的会话记录写入失败：") + *lost);
        co_return;
      }
      if (auto usage = main_thread_usage(line)) last_usage = usage;
      event = claude_line_to_events(line);
    }
    if (auto* e = std::get_if<ev::Init>(&event)) {
      on_init(*e);
    } else if (auto* e = std::get_if<ev::AssistantText>(&event)) {
      if (!text_streamed) emit(std::move(*e));
      text_streamed = false;
    } else if (auto* e = std::get_if<ev::AssistantDelta>(&event)) {
      text_streamed = true;
      mark_turn_running();
      emit(ev::AssistantText{std::move(e->text), std::move(e->parent_tool_use_id)});
    } else if (auto* e = std::get_if<ev::ThinkingDelta>(&event)) {
      thinking_streamed = true;
      mark_turn_running();
      emit(ev::Thinking{std::move(e->text), std::move(e->parent_tool_use_id)});
    } else if (auto* e = std::get_if<ev::Thinking>(&event)) {
      if (!thinking_streamed) emit(std::move(*e));
      thinking_streamed = false;
    } else if (auto* e = std::get_if<ev::ToolUse>(&event)) {
      on_tool_use(std::move(*e));
    } else if (auto* e = std::get_if<ev::ToolResult>(&event)) {
      on_tool_result(std::move(*e), line);
    } else if (auto* e = std::get_if<ev::ControlPermission>(&event)) {
      co_await on_permission(std::move(*e));
    } else if (auto* e = std::get_if<ev::Result>(&event)) {
      // Before the turn's end is told, so that the note belongs to the turn.
      check_transcript_end();
      on_result(*e, line);
      refresh_prompt_baseline();
    } else if (std::holds_alternative<ev::UserEcho>(event)) {
      on_echo();
    } else if (auto* e = std::get_if<ev::WorkflowTaskStarted>(&event)) {
      d.register_workflow_task(task_id, e->task_id, e->tool_use_id, e->workflow_name, e->summary);
    } else if (auto* e = std::get_if<ev::BgTaskStarted>(&event)) {
      on_bg_task_started(*e);
    } else if (auto* e = std::get_if<ev::WorkflowTaskUpdated>(&event)) {
      on_workflow_updated(std::move(*e));
    } else if (auto* e = std::get_if<ev::WorkflowTaskNotification>(&event)) {
      on_notification(std::move(*e));
    } else {
      emit(std::move(event));
    }
  }

  void on_init(ev::Init e) {
    bool qoder = false;
    with([&](ClaudeProcess& p) { qoder = p.qoder(); });
    try {
      auto conn = d.services_.store.lock();
      store::Task task = store::get_task(*conn, task_id);
      const auto& stored = qoder ? task.qoder_session_id : task.claude_session_id;
      if (!stored || *stored != e.session_id) {
        if (qoder) {
          store::set_qoder_session_id(*conn, task_id, e.session_id);
        } else {
          store::set_claude_session_id(*conn, task_id, e.session_id);
        }
      }
    } catch (const std::exception& err) {
      log_line("[reader_loop]", "persist_init failed for task " + std::to_string(task_id) + ": " + err.what());
    }
    with([&](ClaudeProcess& p) {
      if (!p.session_id) p.session_id = e.session_id;
    });
    emit(std::move(e));
  }

  void on_tool_use(ev::ToolUse e) {
    mark_turn_running();
    auto send_to_main = session::parse_send_message_tool_input(e.name, *e.input);
    auto target = session::send_message_tool_target(e.name, *e.input);
    with([&](ClaudeProcess& p) {
      if (e.name == "Agent" && e.parent_tool_use_id && !e.parent_tool_use_id->empty()) {
        p.subagent_tool_use_ids.insert(e.tool_use_id);
      }
      if (e.name == "Bash" || e.name == "PowerShell" || e.name == "Task" || e.name == "Agent") {
        p.tool_inputs[e.tool_use_id] = *e.input;
      }
      if (target) p.send_message_targets[e.tool_use_id] = *target;
    });
    emit(std::move(e));
    if (send_to_main) emit(ev::SystemNote{"📨 后台 Agent：" + send_to_main->first, std::nullopt});
  }

  void on_tool_result(ev::ToolResult e, const std::string& line) {
    bool question = false;
    std::optional<std::string> target;
    std::optional<fs::path> subagents;
    with([&](ClaudeProcess& p) {
      if (p.question_tool_use_ids.erase(e.tool_use_id)) {
        question = true;
        return;
      }
      if (auto it = p.send_message_targets.find(e.tool_use_id); it != p.send_message_targets.end()) {
        target = std::move(it->second);
        p.send_message_targets.erase(it);
      }
      subagents = subagents_dir_of(p);
    });
    if (question) return;
    // A message sent to a background agent shows that agent running again.
    if (target && !e.is_error && subagents) {
      std::optional<BgTask> revived;
      with([&](ClaudeProcess& p) { revived = register_agent_from_meta(p, *subagents, *target, "running", std::nullopt); });
      if (revived) d.report_bg_task(task_id, *target, *revived, std::nullopt);
    }
    auto path = parse_bg_output_path(e.content);
    std::string tool_use_id = e.tool_use_id;
    emit(std::move(e));
    if (path) {
      std::optional<std::pair<std::string, BgTask>> attached;
      with([&](ClaudeProcess& p) {
        if (auto id = attach_bg_output_path(p, tool_use_id, *path)) attached.emplace(*id, p.bg_tasks.at(*id));
      });
      if (attached) d.report_bg_task(task_id, attached->first, attached->second, std::nullopt);
    }
    Json doc = tw::json::parse_limited<Json>(line, false);
    if (!doc.is_discarded()) {
      if (auto launch = session::parse_workflow_tool_result(doc)) {
        std::string name = read_workflow_manifest_name(launch->transcript_dir).value_or("workflow");
        d.register_workflow_task(task_id, launch->task_id, launch->tool_use_id, name, launch->summary);
        auto self = d.shared_from_this();
        uint64_t lid = launch_id;
        int64_t tid = task_id;
        asio::co_spawn(d.services_.app->io().get_executor(),
                       self->poll_workflow_snapshot(tid, lid, launch->task_id, launch->tool_use_id,
                                                    launch->transcript_dir),
                       asio::detached);
      }
    }
    with([&](ClaudeProcess& p) {
      auto it = p.tool_inputs.find(tool_use_id);
      if (it == p.tool_inputs.end()) return;
      const Json* bg = detail::field(*it->second, "run_in_background");
      if (!(bg && bg->is_boolean() && bg->get<bool>())) p.tool_inputs.erase(it);
    });
  }

  asio::awaitable<void> on_permission(ev::ControlPermission e) {
    if (e.tool_name == "AskUserQuestion") {
      Json questions =
          detail::field(*e.input, "questions") ? (*e.input)["questions"] : Json(nullptr);
      with([&](ClaudeProcess& p) {
        p.turn_state = TurnState::kAwaitingUser;
        p.pending_interaction = AskUserQuestionPending{e.request_id, questions};
        if (e.tool_use_id) p.question_tool_use_ids.insert(*e.tool_use_id);
      });
      store_step([&](store::Conn& c) { store::touch_task_activity(c, task_id); }, "last activity");
      emit(ev::AskUserQuestion{e.request_id, std::move(questions)});
      co_return;
    }
    bool allow = false;
    try {
      auto conn = d.services_.store.lock();
      store::Task task = store::get_task(*conn, task_id);
      PermissionMode mode = task.permission_mode;
      if (task.cli_kind == CliKind::kQoder) {
        mode = task.qoder_permission == PermissionMode::kPlan ? PermissionMode::kDefault : task.qoder_permission;
      }
      if (mode == PermissionMode::kBypassPermissions) allow = true;
      if (mode == PermissionMode::kAcceptEdits) {
        allow = e.tool_name == "Edit" || e.tool_name == "Write" || e.tool_name == "MultiEdit" ||
                e.tool_name == "NotebookEdit";
      }
    } catch (...) {
      allow = false;
    }
    if (allow) {
      try {
        co_await d.claude_write_line(task_id, claude_allow_response(e.request_id, *e.input));
      } catch (const boost::system::system_error&) {
        throw;  // cancellation: the loop is being aborted
      } catch (const std::exception& err) {
        log_line("[reader_loop]", "task " + std::to_string(task_id) + ": automatic allow not written: " + err.what());
      }
      co_return;
    }
    with([&](ClaudeProcess& p) {
      p.turn_state = TurnState::kAwaitingUser;
      p.pending_interaction = PermissionRequestPending{e.request_id, e.tool_name, *e.input};
    });
    emit(ev::PermissionRequest{std::move(e.request_id), std::move(e.tool_name), std::move(e.input),
                               std::move(e.tool_use_id)});
  }

  void on_result(ev::Result e, const std::string& line) {
    bool interrupted = false;
    bool qoder = false;
    with([&](ClaudeProcess& p) {
      p.turn_state = TurnState::kIdle;
      p.last_active = std::chrono::steady_clock::now();
      interrupted = p.interrupted;
      p.interrupted = false;
      qoder = p.qoder();
    });
    TaskStatus status = interrupted ? TaskStatus::kIdle : e.is_error ? TaskStatus::kError : TaskStatus::kSuccess;
    auto ends = turn_end_events(last_usage, e.is_error, qoder_context_ratio(qoder, line));
    last_usage.reset();
    const std::string id = std::to_string(task_id);
    std::optional<std::string> refused;  // why the status is not on disk
    {
      // The status and what a group chat stores of the turn's end (the reply, the starts of
      // the turns it relays to) commit once; the others hear of the end after that commit.
      // A commit that fails fails the group chat's part too, which it is told of.
      auto one = d.services_.store.one_commit();
      refused = agent_io::write_final_status(d.services_.store, task_id, status);
      for (const auto& out : ends) d.services_.emitter->offer_in_step(id, out);
      try {
        one.commit();
      } catch (const AppError& err) {
        if (!refused) refused = err.text();
      }
    }
    for (auto& out : ends) d.services_.emitter->emit_after_step(id, event_name, std::move(out));
    settle(status, refused);
  }

  // The turn that just ended is finished: a stop from now on must not take its prompt out
  // of the transcript, also when the CLI starts a turn of its own later (after a
  // background task ends), which no send precedes. So the baseline takes in every prompt
  // id the transcript holds now. A send that started a turn meanwhile has set its own.
  void refresh_prompt_baseline() {
    bool qoder = false;
    auto found = session_transcript(qoder);
    if (!found) return;
    const fs::path& transcript = *found;
    std::set<std::string> ids;
    try {
      // Read here, as the send reads it: a hop to the blocking pool would hand the
      // reader's cancellation to a coroutine on another executor.
      ids = session::read_prompt_ids(transcript);
    } catch (const std::exception& err) {
      log_line("[reader_loop]", "task " + std::to_string(task_id) + ": prompt ids of " + transcript.string() +
                                    " unreadable: " + err.what());
      return;
    }
    with([&](ClaudeProcess& p) {
      if (p.launch_id != launch_id || p.turn_state != TurnState::kIdle) return;
      p.prompt_ids.insert(ids.begin(), ids.end());
    });
  }

  CliKind cli_kind() {
    bool qoder = false;
    with([&](ClaudeProcess& p) { qoder = p.qoder(); });
    return qoder ? CliKind::kQoder : CliKind::kClaude;
  }

  void on_echo() {
    reply_loss_told = false;
    std::optional<PendingSend> pending;
    with([&](ClaudeProcess& p) {
      pending = std::move(p.pending_send);
      p.pending_send.reset();
    });
    if (!pending) return;
    if (pending->sidecar) {
      try {
        session::append_sidecar(*pending->sidecar,
                                session::SidecarEntry{1, pending->ordinal, session::system_now_ms(), pending->segments});
      } catch (const std::exception& err) {
        log_line("[reader_loop]", "append_sidecar failed for task " + std::to_string(task_id) + ": " + err.what());
      }
    }
    with([&](ClaudeProcess& p) { p.next_ordinal = pending->ordinal + 1; });
  }

  void on_bg_task_started(const ev::BgTaskStarted& e) {
    std::optional<Json> input;
    with([&](ClaudeProcess& p) {
      if (auto it = p.tool_inputs.find(e.tool_use_id); it != p.tool_inputs.end()) {
        input = std::move(*it->second);
        p.tool_inputs.erase(it);
      }
    });
    std::optional<bool> flag;
    if (input) {
      const Json* bg = detail::field(*input, "run_in_background");
      if (bg && bg->is_boolean()) flag = bg->get<bool>();
    }
    bool agent = e.task_kind == "local_agent";
    if (!(agent ? flag != false : flag == true)) return;
    // Named copies, not a structured binding: lambdas capture them on every compiler.
    const auto classified = classify_bg_task(e.task_kind, e.description);
    const BgTaskClass cls = classified.first;
    const std::optional<uint16_t> port = classified.second;
    std::optional<BgTask> copy;
    with([&](ClaudeProcess& p) {
      if (agent) {
        register_bg_task(p, e.task_id, e.tool_use_id, e.task_kind, e.description, cls, port, subagents_dir_of(p));
      } else {
        std::optional<std::string> output;
        if (auto it = p.pending_output_paths.find(e.tool_use_id); it != p.pending_output_paths.end()) {
          output = std::move(it->second);
          p.pending_output_paths.erase(it);
        }
        p.bg_tasks.insert_or_assign(
            e.task_id, BgTask{e.tool_use_id, e.task_kind, e.description, "running", std::nullopt, output, port, cls});
      }
      if (auto it = p.bg_tasks.find(e.task_id); it != p.bg_tasks.end()) copy = it->second;
    });
    if (copy) d.report_bg_task(task_id, e.task_id, *copy, std::nullopt);
  }

  void on_workflow_updated(ev::WorkflowTaskUpdated e) {
    std::optional<BgTask> copy;
    with([&](ClaudeProcess& p) {
      auto it = p.bg_tasks.find(e.task_id);
      if (it == p.bg_tasks.end()) return;
      if (!e.status.empty()) it->second.status = e.status;
      copy = it->second;
    });
    if (!copy) return emit(std::move(e));
    d.report_bg_task(task_id, e.task_id, *copy, std::nullopt);
    if (copy->kind == "local_workflow") emit(std::move(e));
  }

  void on_notification(ev::WorkflowTaskNotification e) {
    std::optional<BgTask> copy;
    bool qoder = false;
    with([&](ClaudeProcess& p) {
      qoder = p.qoder();
      auto it = p.bg_tasks.find(e.task_id);
      if (it == p.bg_tasks.end()) return;
      static const std::set<std::string> kFailedWorkflow = {"failed",   "killed",    "error",      "timeout",
                                                            "canceled", "cancelled", "interrupted"};
      bool failed = it->second.kind == "local_workflow" ? kFailedWorkflow.count(e.status) != 0 : e.status == "failed";
      it->second.status = failed ? "failed" : "completed";
      copy = it->second;
    });
    if (copy) {
      copy->output_file = e.output_file;
      std::optional<std::string> summary;
      if (!e.summary.empty()) summary = e.summary;
      d.report_bg_task(task_id, e.task_id, *copy, summary);
    }
    if (auto text = read_workflow_output(e.output_file)) {
      e.result = qoder ? workflow_result_text(*text) : *text;
    }
    emit(std::move(e));
  }
};

asio::awaitable<void> ClaudeDriver::reader_loop(asio::posix::stream_descriptor out, int64_t task_id, uint64_t launch_id,
                                                std::shared_ptr<TaskHandle::State> abort) {
  auto self = shared_from_this();
  Reader r{*this, task_id, launch_id, "event/" + std::to_string(task_id), std::nullopt};
  agent_io::LineReader lines(out, services_.max_line_bytes, "[reader_loop]", "task " + std::to_string(task_id) + ": ");
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await lines.next();
    } catch (const boost::system::system_error&) {
      if (abort->aborted) co_return;
      throw;
    }
    if (abort->aborted) co_return;
    if (!line) break;
    co_await r.take(*line, *abort);
    if (abort->aborted) co_return;
  }

  // The output ended by itself: the process is gone (or going). Remove its record unless
  // a newer launch took the task over meanwhile.
  std::unique_ptr<ClaudeProcess> proc =
      procs_.take_if(task_id, [&](const ClaudeProcess& p) { return p.launch_id == launch_id; });
  if (!proc) co_return;
  if (proc->tail_task) proc->tail_task->abort();
  fail_running_bg_tasks(task_id, running_bg_tasks(*proc));
  if (proc->pending_send) emit_user_send_canceled(task_id, proc->pending_send->ordinal);

  // The child closed its output; give it a moment to exit, then end its tree so nothing
  // it started outlives it.
  std::optional<platform::ExitStatus> status;
  if (proc->child) status = co_await agent_io::reap_after_output(*proc->child);

  // A process that dies in the middle of a turn must not leave its task running.
  if (proc->turn_state != TurnState::kIdle) {
    std::string note = co_await agent_io::with_stderr_tail(std::string(product_name(proc->launch.cli_kind)) +
                                                               " 进程意外退出（" + agent_io::exit_text(status) +
                                                               "），本轮对话已中断",
                                                           proc->stderr_tail);
    auto refused = agent_io::write_final_status(services_.store, task_id, TaskStatus::kError);
    // The transcript holds no end of a turn its CLI did not live to end.
    store::keep_crash_note(services_.store, task_id, proc->turn_ordinal, note,
                           "[claude " + std::to_string(task_id) + "]");
    r.emit(ev::SystemNote{note, std::string("error")});
    r.emit(ev::Result{true});
    r.settle(TaskStatus::kError, refused);
  }
}

// ---------------------------------------------------------------------------------------
// Sub-agent tail and workflow poller

bool ClaudeDriver::tail_subagents_tick(int64_t task_id, uint64_t launch_id, TailState& state) {
  bool alive = false;
  std::optional<std::string> session_id;
  std::string cwd;
  bool qoder = false;
  std::vector<std::string> ids;
  procs_.with_task(task_id, [&](ClaudeProcess& p) {
    if (p.launch_id != launch_id) return;
    alive = true;
    session_id = p.session_id;
    cwd = p.cwd;
    qoder = p.qoder();
    ids.assign(p.subagent_tool_use_ids.begin(), p.subagent_tool_use_ids.end());
  });
  if (!alive) return false;
  if (!session_id || ids.empty()) return true;
  fs::path dir;
  try {
    dir = session::claude_session_subagents_dir(qoder, cwd, *session_id);
  } catch (...) {
    return true;
  }
  for (const auto& id : ids) {
    auto known = state.transcripts.find(id);
    if (known == state.transcripts.end()) {
      auto found = find_subagent_transcript(dir, id);
      if (!found) continue;
      known = state.transcripts.emplace(id, *found).first;
      state.positions[*found] = count_transcript_lines(*found);
    }
    std::ifstream in(known->second, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!platform::is_valid_utf8(text)) continue;
    uint64_t& position = state.positions[known->second];
    auto [events, next] = tail_transcript_lines(text, id, position);
    position = next;
    for (auto& e : events) emit_display(task_id, std::move(e));
  }
  return true;
}

asio::awaitable<void> ClaudeDriver::tail_subagents_loop(int64_t task_id, uint64_t launch_id,
                                                        std::shared_ptr<TaskHandle::State> abort) {
  auto self = shared_from_this();
  TailState state;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!abort->aborted && tail_subagents_tick(task_id, launch_id, state)) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

bool ClaudeDriver::poll_workflow_tick(int64_t task_id, uint64_t launch_id, const std::string& bg_task_id,
                                      const std::string& tool_use_id, const fs::path& snapshot, PollState& state) {
  bool alive = false;
  bool running = false;
  procs_.with_task(task_id, [&](ClaudeProcess& p) {
    if (p.launch_id != launch_id) return;
    alive = true;
    auto it = p.bg_tasks.find(bg_task_id);
    running = it != p.bg_tasks.end() && it->second.status == "running";
  });
  if (!alive) return false;
  std::error_code ec;
  auto mtime = fs::last_write_time(snapshot, ec);
  if (!ec && (!state.last_mtime || *state.last_mtime != mtime)) {
    state.last_mtime = mtime;
    std::ifstream in(snapshot, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.good() || in.eof()) {
      if (platform::is_valid_utf8(text)) {
        if (auto snap = parse_workflow_snapshot(text)) {
          emit_display(task_id, ev::WorkflowTaskProgress{bg_task_id, tool_use_id, std::move(snap->phases),
                                                         std::move(snap->agents), snap->usage});
        }
      }
    }
  }
  return running;
}

asio::awaitable<void> ClaudeDriver::poll_workflow_snapshot(int64_t task_id, uint64_t launch_id, std::string bg_task_id,
                                                           std::string tool_use_id, fs::path transcript_dir) {
  auto self = shared_from_this();
  PollState state;
  fs::path snapshot = transcript_dir / "snapshot.json";
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (poll_workflow_tick(task_id, launch_id, bg_task_id, tool_use_id, snapshot, state)) {
    timer.expires_after(std::chrono::milliseconds(800));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tw::claude
