// The registry of live Claude Code / Qoder processes and the operations on one process:
// sending a turn (start, reuse or restart), writing lines, answers and interrupts.
#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/app.h"
#include "drivers/agent_io/checkpoint.h"
#include "drivers/agent_io/piped_child.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/cli.h"
#include "drivers/launch/cli_path.h"

namespace tw::claude {

// ---------------------------------------------------------------------------------------
// Launch settings

bool claude_launch_changed(const ClaudeLaunch& running, const ClaudeLaunch& requested) {
  return !(running == requested);
}

platform::Environment claude_process_env(platform::Environment env, const ClaudeLaunch& launch) {
  apply_env_vars(env, launch.env);
  const bool qoder = launch.cli_kind == CliKind::kQoder;
  if (!qoder) {
    env.set("CLAUDE_CODE_EFFORT_LEVEL", std::string(store::to_wire(launch.effort)));
    env.set("CLAUDE_CODE_ENTRYPOINT", "tarnwheel");
  }
  const auto& p = launch.provider;
  if (p.base_url) env.set("ANTHROPIC_BASE_URL", *p.base_url);
  if (p.api_key) env.set(p.api_key_style ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN", *p.api_key);
  if (p.opus_model) env.set("ANTHROPIC_DEFAULT_OPUS_MODEL", *p.opus_model);
  if (p.sonnet_model) env.set("ANTHROPIC_DEFAULT_SONNET_MODEL", *p.sonnet_model);
  if (p.haiku_model) env.set("ANTHROPIC_DEFAULT_HAIKU_MODEL", *p.haiku_model);
  apply_proxy_env(env, launch.proxy);
  return env;
}

Json pending_interaction_to_json(const PendingInteraction& interaction) {
  if (const auto* q = std::get_if<AskUserQuestionPending>(&interaction)) {
    return Json{
        {"kind", "ask_user_question"}, {"request_id", q->request_id}, {"questions", *q->questions}};
  }
  const auto& p = std::get<PermissionRequestPending>(interaction);
  return Json{{"kind", "permission_request"},
              {"request_id", p.request_id},
              {"tool_name", p.tool_name},
              {"input", *p.input}};
}

// ---------------------------------------------------------------------------------------
// The driver

std::shared_ptr<ClaudeDriver> ClaudeDriver::create(DriverServices services) {
  return std::shared_ptr<ClaudeDriver>(new ClaudeDriver(std::move(services)));
}

ClaudeDriver::ClaudeDriver(DriverServices services) : services_(std::move(services)) {
  // A CLI that dies leaves its stdin pipe without a reader; the next write must fail with
  // EPIPE instead of ending TarnWheel.
  ::signal(SIGPIPE, SIG_IGN);
}

ClaudeDriver::~ClaudeDriver() = default;

uint64_t ClaudeDriver::plugin_generation() const {
  return services_.plugin_generation ? services_.plugin_generation->load() : 0;
}

void ClaudeDriver::emit_task_status(int64_t task_id, store::TaskStatus status) {
  state::emit_task_status(services_.app->events(), task_id, status);
}

void ClaudeDriver::emit_display(int64_t task_id, DisplayEvent event) {
  std::string id = std::to_string(task_id);
  services_.emitter->emit_task_event(id, "event/" + id, std::move(event));
}

void ClaudeDriver::emit_user_send_canceled(int64_t task_id, uint32_t ordinal) {
  try {
    services_.app->events().emit("event/" + std::to_string(task_id),
                                 session::display_event_to_value(session::ev::UserSendCanceled{ordinal}));
  } catch (const std::exception& e) {
    log_line("[reader_loop]", std::string("user_send_canceled not sent: ") + e.what());
  }
}

void ClaudeDriver::report_bg_task(int64_t task_id, const std::string& bg_task_id, const BgTask& task,
                                  const std::optional<std::string>& summary) {
  state::BgTaskEvent event = bg_task_event(task_id, bg_task_id, task, summary);
  if (services_.bridge_push_bg_task_changed) {
    try {
      services_.bridge_push_bg_task_changed(Json(state::bg_task_event_json(event)));
    } catch (const std::exception& e) {
      log_line("[bgtask]", std::string("bridge push failed: ") + e.what());
    }
  }
  state::emit_bgtask(services_.app->events(), event);
}

void ClaudeDriver::fail_running_bg_tasks(int64_t task_id,
                                         const std::vector<std::pair<std::string, BgTask>>& tasks) {
  for (const auto& [id, task] : tasks) {
    BgTask failed = task;
    failed.status = "failed";
    report_bg_task(task_id, id, failed, std::nullopt);
    if (task.kind == "local_workflow") emit_display(task_id, session::ev::WorkflowTaskUpdated{id, "failed"});
  }
}

void ClaudeDriver::register_workflow_task(int64_t task_id, const std::string& bg_task_id,
                                          const std::string& tool_use_id, const std::string& workflow_name,
                                          const std::string& summary) {
  std::string description = workflow_name.empty() ? summary : workflow_name;
  auto [cls, port] = classify_bg_task("local_workflow", description);
  BgTask task{tool_use_id, "local_workflow", description, "running", std::nullopt, std::nullopt, port, cls};
  bool stored = procs_.with_task(task_id, [&](ClaudeProcess& p) { p.bg_tasks.insert_or_assign(bg_task_id, task); });
  if (stored) report_bg_task(task_id, bg_task_id, task, std::nullopt);
  emit_display(task_id, session::ev::WorkflowTaskStarted{bg_task_id, tool_use_id, workflow_name, summary});
}

// ---------------------------------------------------------------------------------------
// Turn send

namespace {

std::optional<fs::path> transcript_path(bool qoder, const std::string& cwd, const std::optional<std::string>& sid) {
  if (!sid) return std::nullopt;
  try {
    return session::claude_session_transcript_path(qoder, cwd, *sid);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

asio::awaitable<void> ClaudeDriver::claude_send_turn(SendTurn turn) {
  const int64_t task_id = turn.task_id;
  const ClaudeLaunch& launch = turn.launch;
  // 1. Pi and dsh have their own senders; reaching here is a caller's mistake.
  if (launch.cli_kind == CliKind::kPi || launch.cli_kind == CliKind::kDsh) {
    throw AppError::invalid("该 CLI 家族的执行层尚未接入");
  }
  const bool qoder = launch.cli_kind == CliKind::kQoder;

  // 2-3. Restart when the launch settings or the plugins changed since the spawn, or when
  // the task no longer names the conversation the process holds (its session was cleared
  // for a fresh start, or pointed elsewhere): the process would carry on the old one. MCP
  // servers changed since the spawn restart it only between turns: a message sent into a
  // running turn joins that turn, which ends with the servers it began with.
  bool restart = false;
  procs_.with_task(task_id, [&](ClaudeProcess& p) {
    restart = claude_launch_changed(p.launch, launch) || p.plugin_generation != plugin_generation() ||
              (p.session_id && p.session_id != turn.session_id) ||
              (p.mcp_servers_stale && p.turn_state == TurnState::kIdle);
  });
  if (restart) co_await stop_claude_process(task_id);

  // 7. Prompt ids of the transcript as the turn starts (the stop command rolls back to them).
  // Read before a process is started: a freshly started one counts as in a turn, so a
  // transcript that cannot be read must fail the send while there is none.
  std::set<std::string> prompt_ids;
  if (auto path = transcript_path(qoder, turn.cwd, turn.session_id)) prompt_ids = session::read_prompt_ids(*path);

  // 4-6. Spawn unless a process is registered (unchanged, or a concurrent send won).
  if (!procs_.contains(task_id)) {
    uint32_t base = 0;
    if (auto path = transcript_path(qoder, turn.cwd, turn.session_id)) {
      base = static_cast<uint32_t>(session::count_user_messages(*path));
    }
    auto args = build_claude_args(qoder, launch.provider.model, launch.permission_mode, launch.qoder_effort,
                                  launch.context_window, turn.session_id);
    std::optional<std::string> configured;
    {
      auto conn = services_.store.lock();
      configured = store::get_cli_path(*conn, launch.cli_kind);
    }
    std::optional<std::string_view> configured_view;
    if (configured) configured_view = *configured;
    fs::path program =
        cli_path::resolve_cli_binary(claude::cli_of(launch.cli_kind), configured_view);

    platform::SpawnOptions opts;
    opts.program = program.string();
    opts.args = args;
    opts.env = claude_process_env(services_.base_env ? services_.base_env() : platform::Environment::current(), launch);
    opts.cwd = turn.cwd;
    opts.guard = services_.guard;
    auto ex = services_.app->io().get_executor();
    agent_io::PipedChild piped = agent_io::spawn_piped(opts, ex);
    auto child = std::move(piped.child);
    auto out = std::move(piped.out);
    auto writer = std::make_shared<StdinWriter>(std::move(piped.in));
    static std::atomic<uint64_t> launch_counter{0};
    const uint64_t launch_id = launch_counter.fetch_add(1);

    // Standard error is drained so the child never blocks on a full pipe; its last lines
    // are kept, since a CLI that ends early (a stored session gone) says why only there.
    auto stderr_tail = std::make_shared<agent_io::StderrTail>();
    agent_io::drain_keeping_tail(std::move(piped.err), stderr_tail);

    auto proc = std::make_unique<ClaudeProcess>();
    proc->stderr_tail = stderr_tail;
    proc->child = std::move(child);
    proc->stdin_writer = writer;
    proc->launch = launch;
    proc->launch_id = launch_id;
    proc->plugin_generation = plugin_generation();
    proc->session_id = turn.session_id;
    proc->cwd = turn.cwd;
    proc->last_active = std::chrono::steady_clock::now();
    proc->turn_state = TurnState::kRunning;
    proc->next_ordinal = base;
    if (auto refused = procs_.add(task_id, std::move(proc))) {
      // A concurrent send registered first: this child goes, the turn goes to that one.
      // (Its handle's destructor ends and reaps it.)
      if (refused->child && refused->child->pid() > 0) ::kill(refused->child->pid(), SIGKILL);
    } else {
      auto self = shared_from_this();
      TaskHandle reader = TaskHandle::start(
          ex,
          [self, out = std::make_shared<asio::posix::stream_descriptor>(std::move(out)), task_id,
           launch_id](std::shared_ptr<TaskHandle::State> abort) mutable {
            return self->reader_loop(std::move(*out), task_id, launch_id, std::move(abort));
          },
          "[claude]", "reader_loop");
      TaskHandle tail = TaskHandle::start(
          ex,
          [self, task_id, launch_id](std::shared_ptr<TaskHandle::State> abort) {
            return self->tail_subagents_loop(task_id, launch_id, std::move(abort));
          },
          "[claude]", "tail_subagents_loop");
      bool kept = procs_.with_task(task_id, [&](ClaudeProcess& p) {
        if (p.launch_id != launch_id) return;
        p.reader_task = reader;
        p.tail_task = tail;
      });
      bool still_ours = false;
      procs_.with_task(task_id, [&](ClaudeProcess& p) { still_ours = p.launch_id == launch_id; });
      if (!kept || !still_ours) {
        reader.abort();
        tail.abort();
      }
    }
  }

  procs_.with_task(task_id, [&](ClaudeProcess& p) {
    p.prompt_ids = std::move(prompt_ids);
    p.interrupted = false;
    p.turn_ordinal = turn.user_ordinal;
  });

  // 8-9. The ordinal of this message and its code checkpoint.
  uint32_t ordinal = 0;
  procs_.with_task(task_id, [&](ClaudeProcess& p) { ordinal = p.next_ordinal; });
  bool checkpoints = true;
  try {
    auto conn = services_.store.lock();
    checkpoints = store::get_code_checkpoints_enabled(*conn);
  } catch (...) {
    checkpoints = true;
  }
  if (checkpoints && services_.capture_checkpoint) {
    std::optional<std::string> failure;
    try {
      co_await asio::co_spawn(
          services_.app->blocking(),
          [&]() -> asio::awaitable<void> {
            failure = services_.capture_checkpoint(task_id, turn.cwd, ordinal);
            co_return;
          },
          asio::use_awaitable);
    } catch (const std::exception& e) {
      failure = e.what();
      log_line("[checkpoint]", "capture failed task " + std::to_string(task_id) + " ord " + std::to_string(ordinal) +
                                   ": " + *failure);
    }
    if (failure) agent_io::tell_checkpoint_failed(*services_.app, task_id, ordinal, *failure);
  }

  // 10. The message waits for its echo to reach the sidecar.
  PendingSend pending;
  for (const auto& s : turn.segments) pending.segments.push_back(s);
  pending.ordinal = ordinal;
  if (turn.session_id) {
    try {
      pending.sidecar = session::claude_session_sidecar_path(qoder, turn.cwd, *turn.session_id);
    } catch (...) {
      // No sidecar for an id that cannot name a file: the segments are not kept.
    }
  }
  procs_.with_task(task_id, [&](ClaudeProcess& p) { p.pending_send = std::move(pending); });

  // 11. Write the turn.
  try {
    co_await claude_write_line(task_id, claude_user_message_line(turn.parts));
  } catch (...) {
    procs_.with_task(task_id, [](ClaudeProcess& p) { p.pending_send.reset(); });
    throw;
  }
}

asio::awaitable<void> ClaudeDriver::claude_write_line(int64_t task_id, const Json& line) {
  std::shared_ptr<StdinWriter> writer;
  procs_.with_task(task_id, [&](ClaudeProcess& p) {
    p.turn_state = TurnState::kRunning;
    p.last_active = std::chrono::steady_clock::now();
    writer = p.stdin_writer;
  });
  if (!writer) throw AppError::internal("no live process");
  co_await writer->write(line_text(line));
}

asio::awaitable<void> ClaudeDriver::claude_answer_question(int64_t task_id, std::string request_id, Json questions,
                                                           Json answers) {
  procs_.with_task(task_id, [](ClaudeProcess& p) {
    if (p.pending_interaction && std::holds_alternative<AskUserQuestionPending>(*p.pending_interaction)) {
      p.pending_interaction.reset();
    }
  });
  co_await claude_write_line(task_id, claude_answer_response(request_id, std::move(questions), std::move(answers)));
}

void ClaudeDriver::mark_mcp_servers_stale(CliKind family) {
  procs_.with([family](ClaudeProcesses::Map& map) {
    for (auto& [task_id, p] : map)
      if (p->launch.cli_kind == family) p->mcp_servers_stale = true;
  });
}

void ClaudeDriver::clear_pending_permission(int64_t task_id) {
  procs_.with_task(task_id, [](ClaudeProcess& p) {
    if (p.pending_interaction && std::holds_alternative<PermissionRequestPending>(*p.pending_interaction)) {
      p.pending_interaction.reset();
    }
  });
}

asio::awaitable<void> ClaudeDriver::claude_interrupt(int64_t task_id) {
  // Between turns there is nothing to stop; marking the process would make its next
  // successful turn end as interrupted and keep it from the idle reaper.
  bool in_turn = false;
  procs_.with_task(task_id, [&](ClaudeProcess& p) {
    if (p.turn_state == TurnState::kIdle) return;
    in_turn = true;
    p.interrupted = true;
    p.pending_interaction.reset();
  });
  if (!in_turn) co_return;
  co_await claude_write_line(task_id, claude_interrupt_request(next_interrupt_request_id()));
}

std::optional<PendingInteraction> ClaudeDriver::pending_interaction(int64_t task_id) {
  std::optional<PendingInteraction> out;
  procs_.with_task(task_id, [&](ClaudeProcess& p) { out = p.pending_interaction; });
  return out;
}

// ---------------------------------------------------------------------------------------
// The live process as readers outside the family see it

std::optional<Json> ClaudeAgent::live_pending_interaction(dispatch::App& app, driver::TaskRef task) {
  auto d = app.try_state<ClaudeDriver>();
  if (!d) return std::nullopt;
  auto pending = d->pending_interaction(task.task_id);
  if (!pending) return std::nullopt;
  return pending_interaction_to_json(*pending);
}

std::vector<state::BgTaskEvent> ClaudeAgent::live_bg_tasks(dispatch::App& app, driver::TaskRef task) {
  std::vector<state::BgTaskEvent> out;
  auto d = app.try_state<ClaudeDriver>();
  if (!d) return out;
  d->procs().with_task(task.task_id, [&](ClaudeProcess& p) {
    for (const auto& [id, t] : p.bg_tasks) out.push_back(bg_task_event(task.task_id, id, t, std::nullopt));
  });
  return out;
}

}  // namespace tw::claude
