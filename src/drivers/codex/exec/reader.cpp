// The reader of one app-server's output: answers go to the requests waiting for them,
// notifications become display events, approval requests become permission prompts, and
// the end of the output ends the process (and, mid-turn, the turn, as failed). Command, file
// and MCP tool approvals go to the user; every other request is refused in its own shape.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "base/text/text.h"
#include "dispatch/app.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/codex/codex.h"
#include "platform/child_reaper.h"
#include "session/open_tool_cards.h"
#include "store/task_family_config.h"
#include "store/turn_notes.h"

namespace tw::codex {

namespace ev = session::ev;
using store::TaskStatus;

namespace {

std::string request_text(const Json& params, const char* key) {
  if (params.is_object()) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

struct CodexDriver::Reader {
  CodexDriver& d;
  int64_t task_id;
  uint64_t generation;
  std::shared_ptr<CodexRpcLink> link;
  std::string event_name;
  StreamFlags flags;
  // The main thread's tool cards shown started and not yet ended, in the order they
  // started. Codex ends an interrupted turn without ending its items; their cards end
  // with the turn, as interrupted.
  std::vector<std::string> open_tools;
  bool turn_interrupted = false;

  void emit(DisplayEvent e) { d.services_.emitter->emit_task_event(std::to_string(task_id), event_name, std::move(e)); }

  template <class F>
  bool with(F&& f) {
    return d.procs_.with_task(task_id, [&](CodexProcess& p) {
      if (p.generation == generation) f(p);
    });
  }

  // A refused store step is logged with its reason and the reader goes on.
  template <class F>
  void store_step(F&& f, std::string_view what) {
    try {
      auto conn = d.services_.store.lock();
      f(*conn);
    } catch (const std::exception& err) {
      log_line("[codex]", "task " + std::to_string(task_id) + ": " + std::string(what) + " not stored: " + err.what());
    }
  }

  // The window hears the turn's final status; one the store refused shows as a failure.
  void settle(TaskStatus status, const std::optional<std::string>& refused) {
    auto self = d.shared_from_this();
    agent_io::settle_final_status(
        d.services_.app->io().get_executor(), d.services_.store,
        [self](int64_t task, TaskStatus s) { self->emit_task_status(task, s); }, task_id, status, refused, "[codex]",
        [&](const std::string& note) { emit(ev::SystemNote{note, std::string("error")}); });
  }

  asio::awaitable<void> handle(std::string_view line) {
    CodexRpcMessage msg = parse_codex_message(line);
    if (auto* r = std::get_if<rpc::Response>(&msg)) {
      link->complete(r->id, std::move(r->outcome));
    } else if (auto* n = std::get_if<rpc::Notification>(&msg)) {
      on_notification(n->method, n->params);
    } else if (auto* q = std::get_if<rpc::Request>(&msg)) {
      co_await on_request(*q);
    }
    co_return;
  }

  void on_notification(const std::string& method, const Json& params) {
    turn_interrupted = method == "turn/completed" && params.is_object() && params.contains("turn") &&
                       params["turn"].is_object() && params["turn"].value("status", "") == "interrupted";
    RoutedEvents routed;
    std::optional<std::pair<std::string, std::string>> command = started_command(method, params);
    d.procs_.with_task(task_id, [&](CodexProcess& p) {
      bool ours = p.generation == generation;
      routed = route_codex_thread_event(method, params, ours ? p.thread_id : std::nullopt,
                                        ours ? p.sub_agent_threads : SubAgentThreads{});
      if (!ours) return;
      if (!first_showing(method, params, p.shown_warnings)) routed.main_events.clear();
      for (auto& [thread, parent] : routed.registrations) p.sub_agent_threads.insert_or_assign(thread, parent);
      if (command) p.turn_commands[command->first].insert(command->second);
    });
    if (!d.procs_.contains(task_id)) routed = route_codex_thread_event(method, params, std::nullopt, {});
    for (auto& e : routed.main_events) on_main_event(std::move(e));
    for (auto& e : routed.sub_agent_events) emit(std::move(e));
  }

  // (thread, item) of a command the server starts.
  static std::optional<std::pair<std::string, std::string>> started_command(const std::string& method,
                                                                            const Json& params) {
    if (method != "item/started" || !params.is_object()) return std::nullopt;
    auto thread = params.find("threadId");
    auto item = params.find("item");
    if (thread == params.end() || !thread->is_string() || item == params.end() || !item->is_object()) return std::nullopt;
    auto type = item->find("type");
    auto id = item->find("id");
    if (type == item->end() || *type != "commandExecution" || id == item->end() || !id->is_string()) return std::nullopt;
    return std::pair{thread->get<std::string>(), id->get<std::string>()};
  }

  void track_tool(const DisplayEvent& event) {
    if (auto* use = std::get_if<ev::ToolUse>(&event); use && !use->parent_tool_use_id) {
      open_tools.push_back(use->tool_use_id);
    } else if (auto* result = std::get_if<ev::ToolResult>(&event); result && !result->parent_tool_use_id) {
      std::erase(open_tools, result->tool_use_id);
    }
  }

  // Each card still open ends with `why` (interrupted, unless the server went): nothing will
  // end it any more.
  void end_open_tools(std::string_view why = kCodexInterruptedText) {
    for (auto& id : open_tools)
      emit(ev::ToolResult{std::move(id), std::string(why), true, std::nullopt});
    open_tools.clear();
  }

  void on_main_event(DisplayEvent event) {
    track_tool(event);
    if (auto* retry = std::get_if<ev::ApiRetry>(&event)) {
      on_retry(*retry);
      emit(std::move(event));
      return;
    }
    if (auto* note = std::get_if<ev::SystemNote>(&event); note && note->level && *note->level == "error") {
      // Codex names neither the provider nor, through the relay, the address it failed on.
      with([&](CodexProcess& p) {
        if (p.provider) note->text += "（模型供应商「" + p.provider->name + "」，" + p.provider->address + "）";
      });
    }
    if (auto* init = std::get_if<ev::Init>(&event)) {
      store_step([&](store::Conn& c) { store::set_codex_thread_id(c, task_id, init->session_id); }, "thread id");
      with([&](CodexProcess& p) { p.thread_id = init->session_id; });
      emit(std::move(event));
      return;
    }
    if (auto* usage = std::get_if<ev::UsageReport>(&event)) {
      with([&](CodexProcess& p) { p.last_usage = usage->usage; });
      return;
    }
    if (auto* result = std::get_if<ev::Result>(&event)) {
      std::optional<session::Usage> usage;
      std::optional<std::string> abandoned;
      with([&](CodexProcess& p) {
        p.turn_state = CodexTurnState::kIdle;
        p.last_activity = std::chrono::steady_clock::now();
        usage = std::move(p.last_usage);
        p.last_usage.reset();
        p.retry_watch = 0;
        abandoned = std::move(p.abandoned);
        p.abandoned.reset();
      });
      // The driver gave up on a provider that never answered: Codex calls that turn
      // interrupted, the user sees it failed, with its reason.
      if (abandoned) {
        result->is_error = true;
        emit(ev::SystemNote{*abandoned, std::string("error")});
      }
      if (turn_interrupted || result->is_error) end_open_tools();
      else open_tools.clear();
      // What the turn's commands and their sandbox wrappers left is ours to reap.
      platform::look_at_children();
      TaskStatus status = result->is_error ? TaskStatus::kError : TaskStatus::kIdle;
      auto refused = agent_io::write_final_status(d.services_.store, task_id, status);
      if (usage) emit(ev::UsageReport{*usage});
      emit(std::move(event));
      settle(status, refused);
      return;
    }
    Filtered f = filter_streamed_event(std::move(event), flags);
    if (f.activity) {
      with([&](CodexProcess& p) {
        if (p.pending_approvals.empty()) p.turn_state = CodexTurnState::kRunning;
        p.last_activity = std::chrono::steady_clock::now();
        // The model answers: whatever failed to connect before did connect in the end.
        p.retry_watch = 0;
        p.unbounded_retries = 0;
      });
    }
    if (f.event) emit(std::move(*f.event));
  }

  // Codex counts the retries of a failing answer ("Reconnecting... 2/5") and ends them
  // itself; a connection that fails it retries for ever ("waiting for network") and counts
  // nothing. Those are counted here, and the first arms the bound after which the turn
  // ends as a failure.
  void on_retry(ev::ApiRetry& retry) {
    if (retry.attempt != 0) return;
    std::optional<uint64_t> arm;
    with([&](CodexProcess& p) {
      retry.attempt = ++p.unbounded_retries;
      p.last_retry_reason = retry.error.value_or(std::string());
      if (p.retry_watch == 0) arm = p.retry_watch = ++d.watches_;
    });
    if (!arm) return;
    asio::co_spawn(
        d.services_.app->io(),
        [self = d.shared_from_this(), id = task_id, gen = generation, watch = *arm] {
          return self->give_up_unanswered(id, gen, watch);
        },
        asio::detached);
  }

  asio::awaitable<void> on_request(const rpc::Request& q) {
    if (q.method == "item/commandExecution/requestApproval" || q.method == "item/fileChange/requestApproval") {
      std::string request_id = std::to_string(q.id);
      std::string tool = q.method.find("fileChange") != std::string::npos ? "apply_patch" : "shell";
      Json input = {{"command", request_text(q.params, "command")},
                    {"cwd", request_text(q.params, "cwd")},
                    {"reason", request_text(q.params, "reason")}};
      await_user(request_id, CodexPendingApproval{q.id, false, false});
      // The item asked about is the card of the command or patch, whose id the rollout keeps.
      std::string item = request_text(q.params, "itemId");
      emit(ev::PermissionRequest{request_id, tool, std::move(input),
                                 item.empty() ? std::nullopt : std::optional<std::string>(item)});
      co_return;
    }
    if (auto mcp = codex_mcp_tool_approval(q.method, q.params)) {
      co_await on_mcp_tool_approval(q.id, std::move(*mcp));
      co_return;
    }
    // Named: a temporary handed by value to a coroutine is destroyed twice by g++ 12.
    std::string refusal = codex_refusal_line(q.id, codex_refusal(q.method));
    co_await answer_request(std::move(refusal), "refusal");
    emit(ev::SystemNote{codex_refusal_note(q.method), std::nullopt});
  }

  void await_user(const std::string& request_id, CodexPendingApproval approval) {
    with([&](CodexProcess& p) {
      p.pending_approvals.insert_or_assign(request_id, approval);
      p.turn_state = CodexTurnState::kAwaitingUser;
    });
  }

  // An answer the reader writes itself; one that cannot be written is logged.
  asio::awaitable<void> answer_request(std::string line, std::string_view what) {
    try {
      co_await d.codex_write_line(task_id, std::move(line));
    } catch (const std::exception& e) {
      log_line("[codex]", "task " + std::to_string(task_id) + ": " + std::string(what) + " not written: " + e.what());
    }
  }

  // An MCP tool call is put to the user as its server and tool; a turn in full access
  // runs it without asking, as Codex runs that turn's commands.
  asio::awaitable<void> on_mcp_tool_approval(int64_t id, CodexMcpToolApproval mcp) {
    bool unchecked = false;
    with([&](CodexProcess& p) { unchecked = p.approval_policy == "never"; });
    if (unchecked) {
      std::string allowed = codex_response_line(id, codex_mcp_tool_answer("allow", false));
      co_await answer_request(std::move(allowed), "approval");
      co_return;
    }
    std::string request_id = std::to_string(id);
    await_user(request_id, CodexPendingApproval{id, true, mcp.session_offered});
    // Codex names no item here; the call it asks about is the card it opened last.
    std::optional<std::string> asked;
    if (!open_tools.empty()) asked = open_tools.back();
    emit(ev::PermissionRequest{request_id, mcp.server + "." + mcp.tool, std::move(mcp.input),
                               std::move(asked)});
  }
};

asio::awaitable<void> CodexDriver::reader_loop(asio::posix::stream_descriptor out, int64_t task_id,
                                               uint64_t generation, std::shared_ptr<CodexRpcLink> link,
                                               std::shared_ptr<TaskHandle::State> abort) {
  auto self = shared_from_this();
  Reader r{*this, task_id, generation, link, "event/" + std::to_string(task_id), {}};
  const std::string tag = "[codex " + std::to_string(task_id) + "]";
  agent_io::LineReader lines(out, services_.max_line_bytes, tag);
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
    if (helpers::trim_ascii(*line).empty()) continue;
    try {
      // A server line that is not UTF-8 is read with its bad bytes replaced rather than
      // ending the reader and leaving the live process's pipe to fill.
      if (is_valid_utf8(*line)) co_await r.handle(*line);
      else co_await r.handle(lossy_utf8(*line));
    } catch (const boost::system::system_error&) {
      if (abort->aborted) co_return;
      throw;
    } catch (const std::exception& err) {
      log_line(tag, err.what());
    }
    if (abort->aborted) co_return;
  }

  log_line(tag, "stdout 流结束(进程退出或输出非 UTF-8 致读取中断);未决 RPC 将以「响应通道关闭」失败");
  std::unique_ptr<CodexProcess> proc =
      procs_.take_if(task_id, [&](const CodexProcess& p) { return p.generation == generation; });
  link->close_all();
  if (!proc) co_return;

  // The server closed its output; give it a moment to exit, then end its group so nothing
  // it started outlives it, and reap it.
  std::optional<platform::ExitStatus> status;
  if (proc->child) status = co_await agent_io::reap_after_output(*proc->child);
  // A server that dies in the middle of a turn must not leave its task running.
  if (proc->turn_state != CodexTurnState::kIdle) {
    for (const auto& [request_id, rpc_id] : proc->pending_approvals) {
      r.emit(ev::InteractionResolved{request_id, std::nullopt, std::string("deny")});
    }
    auto refused = agent_io::write_final_status(services_.store, task_id, TaskStatus::kError);
    std::string note = co_await agent_io::with_stderr_tail(
        "Codex 进程意外退出（" + agent_io::exit_text(status) + "），本轮对话已中断", proc->stderr_tail);
    // Its calls failed with it, as the turn the kept note ends reads back.
    r.end_open_tools(session::kCutByCrashText);
    // Codex's thread holds no end of a turn its server did not live to end.
    store::keep_crash_note(services_.store, task_id, proc->turn_ordinal, note, tag);
    r.emit(ev::SystemNote{note, std::string("error")});
    r.emit(ev::Result{true});
    r.settle(TaskStatus::kError, refused);
  }
}

}  // namespace tw::codex
