// The registry of live Codex app-servers and the operations on one: the request link,
// sending a turn (spawn, reuse or restart, handshake, thread, turn), approval answers and
// interrupts.
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/agent_io/piped_child.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/codex.h"
#include "drivers/launch/cli_path.h"
#include "platform/child_reaper.h"
#include "platform/proc_tree.h"

namespace tw::codex {

// ---------------------------------------------------------------------------------------
// Reply slots

std::shared_ptr<CodexRpcLink::Channel> CodexRpcLink::register_pending(int64_t id, const asio::any_io_executor& ex) {
  auto ch = std::make_shared<Channel>(ex, 1);
  std::shared_ptr<Channel> old;
  {
    std::lock_guard lock(mu_);
    auto& slot = pending_[id];
    old = std::move(slot);
    slot = ch;
  }
  if (old) old->close();
  return ch;
}

bool CodexRpcLink::complete(int64_t id, RpcOutcome outcome) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    ch = std::move(it->second);
    pending_.erase(it);
  }
  ch->try_send(boost::system::error_code{}, std::move(outcome));
  return true;
}

void CodexRpcLink::forget(int64_t id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

void CodexRpcLink::close_all() {
  std::map<int64_t, std::shared_ptr<Channel>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(pending_);
  }
  for (auto& [id, ch] : all) ch->close();
}

size_t CodexRpcLink::pending_count() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// ---------------------------------------------------------------------------------------
// The driver

std::shared_ptr<CodexDriver> CodexDriver::create(CodexDriverServices services) {
  return std::shared_ptr<CodexDriver>(new CodexDriver(std::move(services)));
}

CodexDriver::CodexDriver(CodexDriverServices services) : services_(std::move(services)) {
  // A server that dies leaves its stdin pipe without a reader; the next write must fail
  // with EPIPE instead of ending TarnWheel.
  ::signal(SIGPIPE, SIG_IGN);
}

CodexDriver::~CodexDriver() = default;

void CodexDriver::emit_task_status(int64_t task_id, store::TaskStatus status) {
  try {
    services_.app->events().emit("task/status",
                                 Json{{"taskId", task_id}, {"status", std::string(store::to_wire(status))}});
  } catch (const std::exception& e) {
    log_line("[codex]", std::string("task/status not sent: ") + e.what());
  }
}

void CodexDriver::emit_display(int64_t task_id, session::DisplayEvent event) {
  std::string id = std::to_string(task_id);
  services_.emitter->emit_task_event(id, "event/" + id, std::move(event));
}

asio::awaitable<void> CodexDriver::codex_write_line(int64_t task_id, std::string line) {
  std::shared_ptr<StdinWriter> writer;
  procs_.with_task(task_id, [&](CodexProcess& p) {
    p.last_activity = std::chrono::steady_clock::now();
    writer = p.stdin_writer;
  });
  if (!writer) throw AppError::internal("no live codex process");
  line += '\n';
  co_await writer->write(std::move(line));
}

asio::awaitable<Json> CodexDriver::codex_request(int64_t task_id, std::string method, Json params,
                                                 std::optional<std::chrono::milliseconds> timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<CodexRpcLink> link;
  int64_t id = 0;
  std::shared_ptr<CodexRpcLink::Channel> slot;
  procs_.with_task(task_id, [&](CodexProcess& p) {
    link = p.link;
    id = link->take_id();
    slot = link->register_pending(id, ex);
  });
  if (!link) throw AppError::internal("no live codex process");
  try {
    std::string line = codex_request_line(id, method, params);
    co_await codex_write_line(task_id, std::move(line));
  } catch (...) {
    link->forget(id);
    throw;
  }
  asio::steady_timer timer(ex);
  timer.expires_after(timeout.value_or(services_.request_timeout));
  // Wrapped in a struct: the operators would otherwise splice the outcome's own variant
  // alternatives into their result.
  struct Received {
    boost::system::error_code ec;
    RpcOutcome outcome;
  };
  auto receive = [](std::shared_ptr<CodexRpcLink::Channel> ch) -> asio::awaitable<Received> {
    boost::system::error_code ec;
    RpcOutcome o = co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_return Received{ec, std::move(o)};
  };
  auto result = co_await (receive(slot) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) {
    link->forget(id);
    throw AppError::internal("codex " + method + " 响应超时");
  }
  Received got = std::get<0>(std::move(result));
  if (got.ec) throw AppError::internal("codex " + method + " 响应通道关闭");
  RpcOutcome outcome = std::move(got.outcome);
  if (auto* err = std::get_if<CodexRpcError>(&outcome)) {
    throw AppError::internal("codex " + method + " 错误 " + std::to_string(err->code) + ": " + err->message);
  }
  co_return std::get<Json>(std::move(outcome));
}

namespace {

Json decline_result(const CodexPendingApproval& a) {
  return a.mcp_tool ? codex_mcp_tool_answer("deny", false) : Json{{"decision", "decline"}};
}

Json approval_result(const CodexPendingApproval& a, std::string_view behavior) {
  if (a.mcp_tool) return codex_mcp_tool_answer(behavior, a.session_offered);
  return Json{{"decision", behavior == "allow" ? "accept" : "decline"}};
}

// A grace before turns that the user set in Codex's own configuration stays theirs.
bool user_sets_mcp_startup_grace() {
  try {
    return config_files::read_toml_document(codex_home_dir() / "config.toml")
        .get({"mcp_optional_startup_grace_ms"})
        .has_value();
  } catch (const AppError&) {
    return false;  // Codex refuses that file itself, and says why
  }
}

CodexLaunchKey launch_key_of(const CodexSendTurn& turn) {
  return CodexLaunchKey{turn.cwd, turn.launch.base_url, turn.launch.api_key, turn.proxy};
}

}  // namespace

asio::awaitable<void> CodexDriver::ensure_process(const CodexSendTurn& turn, const CodexLaunchKey& key) {
  const int64_t task_id = turn.task_id;
  // A process started with other settings cannot take them on: restart it. One that read
  // MCP servers changed since is restarted only between turns (a message sent into a
  // running turn joins it); the thread is resumed on the new one.
  bool changed = false;
  bool stale = false;
  bool present = procs_.with_task(task_id, [&](CodexProcess& p) {
    changed = !(p.launch_key == key);
    stale = p.mcp_servers_stale && p.turn_state == CodexTurnState::kIdle && p.pending_approvals.empty();
  });
  if (present && (changed || stale)) {
    log_line("[codex " + std::to_string(task_id) + "]", changed ? "启动配置变更(base_url/api_key) → 重启 codex 进程使其生效"
                                                                : "MCP 配置变更 → 重启 codex 进程使其生效");
    co_await stop_codex_process(task_id);
  } else if (present) {
    co_return;
  }

  std::optional<std::string> configured;
  {
    auto conn = services_.store.lock();
    configured = store::get_cli_path(*conn, store::CliKind::kCodex);
  }
  std::optional<std::string_view> configured_view;
  if (configured) configured_view = *configured;
  fs::path program = cli_path::resolve_cli_binary(codex::kCodexCli, configured_view);

  std::optional<fs::path> relay_home;
  if (turn.launch.relay_mode && !services_.data_dir.empty()) {
    relay_home = services_.data_dir / "codex-relay-home";
    std::error_code ec;
    fs::create_directories(*relay_home, ec);
    if (ec) throw AppError::io("创建中转 CODEX_HOME 失败: " + ec.message());
    try {
      sync_codex_relay_home(codex::codex_home_dir(), *relay_home);
    } catch (const std::exception& e) {
      log_line("[codex-relay]", std::string("同步 MCP/技能/插件配置失败(非致命,继续用隔离目录): ") + e.what());
    }
  }

  platform::SpawnOptions opts;
  opts.program = program.string();
  // The user's first words must not reach a turn without the tools of the servers they set up.
  opts.args = codex_app_server_args(turn.launch, !user_sets_mcp_startup_grace());
  opts.env = codex_process_env(services_.base_env ? services_.base_env() : platform::Environment::current(),
                               turn.launch, turn.env_vars, turn.proxy, relay_home);
  opts.cwd = turn.cwd;
  // The app-server and whatever its tools start end with TarnWheel, however it ends.
  opts.guard = services_.guard;
  auto ex = services_.app->io().get_executor();
  agent_io::PipedChild piped = agent_io::spawn_piped(opts, ex);
  auto child = std::move(piped.child);
  auto out = std::move(piped.out);
  auto err = std::move(piped.err);
  auto writer = std::make_shared<StdinWriter>(std::move(piped.in));
  const uint64_t generation = generation_.fetch_add(1);
  auto link = std::make_shared<CodexRpcLink>();

  // Standard error, copied line by line to ours; its last lines are kept for the note of
  // a server that ends early.
  auto stderr_tail = std::make_shared<agent_io::StderrTail>();
  asio::co_spawn(
      ex,
      [err = std::move(err), task_id, max = services_.max_line_bytes, stderr_tail]() mutable -> asio::awaitable<void> {
        agent_io::LineReader lines(err, max, "[codex " + std::to_string(task_id) + " stderr]");
        while (auto line = co_await lines.next()) {
          std::string_view trimmed = *line;
          while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
          if (trimmed.empty()) continue;
          if (line->find("responses_websocket") != std::string::npos && line->find("426") != std::string::npos) continue;
          log_line("[codex " + std::to_string(task_id) + " stderr]", lossy_utf8(*line));
          stderr_tail->feed(*line + "\n");
        }
        stderr_tail->close();
      },
      asio::detached);

  auto proc = std::make_unique<CodexProcess>();
  proc->child = std::move(child);
  proc->stdin_writer = writer;
  proc->link = link;
  proc->launch_key = key;
  proc->generation = generation;
  proc->last_activity = std::chrono::steady_clock::now();
  proc->stderr_tail = stderr_tail;
  if (auto refused = procs_.add(task_id, std::move(proc))) {
    // A concurrent send registered first; this child goes (its handle ends and reaps it).
    co_await platform::kill_process_tree_async(*refused->child);
    co_return;
  }
  auto self = shared_from_this();
  TaskHandle reader = TaskHandle::start(
      ex,
      [self, out = std::make_shared<asio::posix::stream_descriptor>(std::move(out)), task_id, generation,
       link](std::shared_ptr<TaskHandle::State> abort) mutable {
        return self->reader_loop(std::move(*out), task_id, generation, link, std::move(abort));
      },
      "[codex]", "reader_loop");
  bool kept = false;
  procs_.with_task(task_id, [&](CodexProcess& p) {
    if (p.generation != generation) return;
    p.reader_task = reader;
    kept = true;
  });
  if (!kept) reader.abort();
}

asio::awaitable<std::string> CodexDriver::codex_thread_start(int64_t task_id, const std::string& cwd,
                                                             const CodexLaunch& launch) {
  std::string method = "thread/start";
  Json params = codex_thread_params(cwd, launch);
  Json answer = co_await codex_request(task_id, std::move(method), std::move(params));
  std::optional<std::string> id;
  if (answer.is_object() && answer.contains("thread") && answer["thread"].is_object()) {
    auto it = answer["thread"].find("id");
    if (it != answer["thread"].end() && it->is_string()) id = it->get<std::string>();
  }
  if (!id) procs_.with_task(task_id, [&](CodexProcess& p) { id = p.thread_id; });
  if (!id) throw AppError::internal("thread/start 无 thread.id(响应与通知均缺)");
  // Interrupts need the thread before the reader has seen its announcement.
  procs_.with_task(task_id, [&](CodexProcess& p) { p.thread_id = *id; });
  co_return *id;
}

asio::awaitable<void> CodexDriver::codex_send_turn(CodexSendTurn turn) {
  const int64_t task_id = turn.task_id;
  try {
    co_await send_turn_steps(std::move(turn));
  } catch (...) {
    // No turn runs on the process: it must not count as busy (the reaper) nor as dying
    // mid-turn should it end now.
    procs_.with_task(task_id, [](CodexProcess& p) {
      if (p.pending_approvals.empty()) p.turn_state = CodexTurnState::kIdle;
    });
    throw;
  }
}

asio::awaitable<void> CodexDriver::send_turn_steps(CodexSendTurn turn) {
  const int64_t task_id = turn.task_id;
  const std::string tag = "[codex " + std::to_string(task_id) + "]";
  co_await ensure_process(turn, launch_key_of(turn));

  // Handshake, once per process; a failure leaves it registered for the next send to retry.
  bool initialized = true;
  bool live = procs_.with_task(task_id, [&](CodexProcess& p) {
    initialized = p.initialized;
    p.turn_state = CodexTurnState::kRunning;
    p.turn_ordinal = turn.user_ordinal;
  });
  if (!live) throw AppError::internal("no live codex process");
  if (!initialized) {
    std::string method = "initialize";
    co_await codex_request(task_id, std::move(method), codex_initialize_params());
    std::string line = codex_notification_line("initialized", Json::object());
    co_await codex_write_line(task_id, std::move(line));
    procs_.with_task(task_id, [](CodexProcess& p) { p.initialized = true; });
  }

  std::string thread_id;
  if (turn.thread_id) {
    try {
      std::string method = "thread/resume";
      Json params = Json::object();
      params["threadId"] = *turn.thread_id;
      // Only the thread is wanted, not its turns: the whole conversation would come back
      // before every turn, growing with it.
      params["excludeTurns"] = true;
      co_await codex_request(task_id, std::move(method), std::move(params));
      thread_id = *turn.thread_id;
      procs_.with_task(task_id, [&](CodexProcess& p) { p.thread_id = thread_id; });
    } catch (const std::exception& e) {
      log_line(tag, std::string("thread/resume 失败(") + e.what() + "),回退 thread/start");
    }
  }
  if (thread_id.empty()) thread_id = co_await codex_thread_start(task_id, turn.cwd, turn.launch);

  SkillIndex skills;
  if (services_.list_skills) {
    try {
      skills = services_.list_skills(turn.cwd);
    } catch (const std::exception& e) {
      log_line(tag, std::string("skills unavailable: ") + e.what());
    }
  }
  Json input = codex_turn_input(turn.parts, turn.segments, skills);
  Json params = codex_turn_params(thread_id, std::move(input), turn.launch.model, turn.launch.reasoning_effort,
                                  turn.launch.approval_policy, turn.launch.sandbox_mode);
  procs_.with_task(task_id, [&](CodexProcess& p) {
    p.provider = turn.provider;
    p.approval_policy = turn.launch.approval_policy;
    p.turn_commands.clear();
    p.unbounded_retries = 0;
    p.last_retry_reason.clear();
    p.retry_watch = 0;
    p.abandoned.reset();
  });
  std::string method = "turn/start";
  Json answer = co_await codex_request(task_id, std::move(method), std::move(params));
  if (answer.is_object() && answer.contains("turn") && answer["turn"].is_object()) {
    auto it = answer["turn"].find("id");
    if (it != answer["turn"].end() && it->is_string()) {
      std::string turn_id = it->get<std::string>();
      procs_.with_task(task_id, [&](CodexProcess& p) { p.turn_id = turn_id; });
    }
  }
}

asio::awaitable<bool> CodexDriver::answer_approval(int64_t task_id, std::string request_id, std::string behavior) {
  std::optional<CodexPendingApproval> pending;
  procs_.with_task(task_id, [&](CodexProcess& p) {
    auto it = p.pending_approvals.find(request_id);
    if (it == p.pending_approvals.end()) return;
    pending = it->second;
    p.pending_approvals.erase(it);
    if (p.pending_approvals.empty()) p.turn_state = CodexTurnState::kRunning;
  });
  if (!pending) co_return false;
  std::string line = codex_response_line(pending->rpc_id, approval_result(*pending, behavior));
  co_await codex_write_line(task_id, std::move(line));
  co_return true;
}

asio::awaitable<void> CodexDriver::decline_approvals(int64_t task_id, CodexPendingApprovals approvals) {
  for (const auto& [request_id, approval] : approvals) {
    try {
      std::string line = codex_response_line(approval.rpc_id, decline_result(approval));
      co_await codex_write_line(task_id, std::move(line));
    } catch (const std::exception&) {
      // The process is going; there is nobody left to decline to.
    }
    emit_display(task_id, session::ev::InteractionResolved{request_id, std::nullopt, std::string("deny")});
  }
}

asio::awaitable<void> CodexDriver::codex_interrupt(int64_t task_id) {
  CodexPendingApprovals approvals;
  std::optional<std::string> thread_id, turn_id;
  bool live = procs_.with_task(task_id, [&](CodexProcess& p) {
    approvals.swap(p.pending_approvals);
    thread_id = p.thread_id;
    turn_id = p.turn_id;
  });
  if (!live) co_return;
  co_await decline_approvals(task_id, std::move(approvals));
  if (!thread_id || !turn_id) co_return;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool interrupted = false;
  for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
    if (attempt > 0) {
      pause.expires_after(std::chrono::milliseconds(150));
      co_await pause.async_wait(asio::use_awaitable);
    }
    try {
      std::string method = "turn/interrupt";
      Json params = Json::object();
      params["threadId"] = *thread_id;
      params["turnId"] = *turn_id;
      co_await codex_request(task_id, std::move(method), std::move(params), std::chrono::milliseconds(10000));
      interrupted = true;
    } catch (const std::exception& e) {
      log_line("[codex " + std::to_string(task_id) + "]",
               std::string("turn not interrupted, the server is ended instead: ") + e.what());
    }
  }
  if (!interrupted) co_return;
  std::map<std::string, std::set<std::string>> commands;
  procs_.with_task(task_id, [&](CodexProcess& p) { commands.swap(p.turn_commands); });
  co_await end_turn_commands(task_id, std::move(commands));
  platform::look_at_children();
}

asio::awaitable<void> CodexDriver::end_turn_commands(int64_t task_id,
                                                     std::map<std::string, std::set<std::string>> commands) {
  const std::string tag = "[codex " + std::to_string(task_id) + "]";
  // The interrupted turn's commands run on as the thread's background terminals; those
  // of earlier turns (a server the user left running, say) are not this interrupt's.
  for (const auto& [thread, items] : commands) {
    std::vector<std::string> doomed;
    std::optional<std::string> cursor;
    for (int page = 0; page < 64; ++page) {
      Json params = Json::object();
      params["threadId"] = thread;
      if (cursor) params["cursor"] = *cursor;
      std::string method = "thread/backgroundTerminals/list";
      Json listed;
      try {
        listed = co_await codex_request(task_id, std::move(method), std::move(params), std::chrono::milliseconds(5000));
      } catch (const std::exception& e) {
        log_line(tag, std::string("无法列出本轮仍在运行的命令: ") + e.what());
        break;
      }
      const Json* data = listed.is_object() && listed.contains("data") ? &listed["data"] : nullptr;
      if (data && data->is_array()) {
        for (const auto& terminal : *data) {
          if (!terminal.is_object()) continue;
          auto item = terminal.find("itemId");
          auto process = terminal.find("processId");
          if (item == terminal.end() || !item->is_string() || process == terminal.end() || !process->is_string()) continue;
          if (items.contains(item->get<std::string>())) doomed.push_back(process->get<std::string>());
        }
      }
      auto next = listed.is_object() ? listed.find("nextCursor") : listed.end();
      if (!listed.is_object() || next == listed.end() || !next->is_string()) break;
      cursor = next->get<std::string>();
    }
    for (const auto& process : doomed) {
      Json params = Json::object();
      params["processId"] = process;
      params["threadId"] = thread;
      std::string method = "thread/backgroundTerminals/terminate";
      try {
        co_await codex_request(task_id, std::move(method), std::move(params), std::chrono::milliseconds(5000));
      } catch (const std::exception& e) {
        log_line(tag, "无法结束本轮的命令 " + process + ": " + e.what());
      }
    }
  }
}

namespace {

std::string unanswered_text(const std::optional<CodexProviderLabel>& provider, const std::string& reason,
                            uint64_t retries, std::chrono::milliseconds limit) {
  std::string text = provider ? "连接模型供应商「" + provider->name + "」（" + provider->address + "）失败"
                              : std::string("连接 Codex 登录的模型服务失败");
  if (!reason.empty()) text += "：" + reason;
  text += "；重试 " + std::to_string(retries) + " 次、" +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
          " 秒仍未连上，本轮已停止";
  return text;
}

}  // namespace

asio::awaitable<void> CodexDriver::give_up_unanswered(int64_t task_id, uint64_t generation, uint64_t watch) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(services_.unanswered_provider_limit);
  co_await timer.async_wait(asio::use_awaitable);
  std::optional<std::string> thread_id, turn_id, text;
  procs_.with_task(task_id, [&](CodexProcess& p) {
    if (p.generation != generation || p.retry_watch != watch) return;
    p.retry_watch = 0;
    text = unanswered_text(p.provider, p.last_retry_reason, p.unbounded_retries, services_.unanswered_provider_limit);
    p.abandoned = text;
    thread_id = p.thread_id;
    turn_id = p.turn_id;
  });
  if (!text) co_return;
  log_line("[codex " + std::to_string(task_id) + "]", *text);
  // The turn ends through Codex, which then reports it interrupted; the reader turns that
  // into the failure.
  if (thread_id && turn_id) {
    try {
      std::string method = "turn/interrupt";
      Json params = Json::object();
      params["threadId"] = *thread_id;
      params["turnId"] = *turn_id;
      co_await codex_request(task_id, std::move(method), std::move(params), std::chrono::milliseconds(10000));
      co_return;
    } catch (const std::exception& e) {
      log_line("[codex " + std::to_string(task_id) + "]",
               std::string("turn not interrupted, the server is ended instead: ") + e.what());
    }
  }
  // A server that cannot interrupt its turn is ended, and the turn with it.
  std::unique_ptr<CodexProcess> proc =
      procs_.take_if(task_id, [&](const CodexProcess& p) { return p.generation == generation; });
  if (!proc) co_return;
  co_await end_process(std::move(proc));
  auto refused = agent_io::write_final_status(services_.store, task_id, store::TaskStatus::kError);
  emit_display(task_id, session::ev::SystemNote{*text, std::string("error")});
  emit_display(task_id, session::ev::Result{true});
  auto self = shared_from_this();
  agent_io::settle_final_status(
      services_.app->io().get_executor(), services_.store,
      [self](int64_t task, store::TaskStatus s) { self->emit_task_status(task, s); }, task_id,
      store::TaskStatus::kError, refused, "[codex " + std::to_string(task_id) + "]",
      [&](const std::string& note) { emit_display(task_id, session::ev::SystemNote{note, std::string("error")}); });
}

}  // namespace tw::codex
