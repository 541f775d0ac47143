// The live ACP agents: registry, start and handshake, requests with a time-out, the reader
// loop that carries out what the router says, the standard-error tail, the stall watchdog,
// turns, permission answers, interrupt and stop.
#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/app.h"
#include "drivers/acp/acp.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/agent_io/within.h"
#include "drivers/launch/cli_path.h"
#include "platform/proc_tree.h"
#include "session/open_tool_cards.h"
#include "store/permission_answers.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "store/turn_notes.h"

namespace tw::acp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using store::TaskStatus;
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code, ReplyOutcome)>;
using Clock = std::chrono::steady_clock;

// Everything one agent process shares between its tasks and the send, answer and stop
// paths. Held by shared_ptr, so a task can keep using it after the record left the registry.
struct AcpProcess {
  int64_t task_id = 0;
  // What the agent was started with; a later profile reaches only a new process.
  std::shared_ptr<const AcpProfile> profile;
  uint64_t generation = 0;
  AcpLaunchFingerprint fingerprint;
  std::string tag;  // "[{label} 7]"

  std::mutex child_mu;
  std::unique_ptr<platform::ChildProcess> child;
  std::optional<asio::posix::stream_descriptor> out, err;
  std::unique_ptr<agent_io::StdinWriter> in;
  agent_io::TaskHandle reader;

  std::atomic<uint64_t> next_id{1};
  std::mutex pending_mu;
  std::map<uint64_t, std::shared_ptr<Slot>> pending;

  std::mutex session_mu;
  std::optional<std::string> session_id;

  std::atomic<bool> stopped{false}, turn_in_flight{false}, display_suppressed{true}, turn_had_output{true};
  std::atomic<bool> warned{false};
  // The agent's MCP servers changed after it read them as it started: the next launch of
  // the task starts a new process on the session.
  std::atomic<bool> mcp_servers_stale{false};
  std::shared_ptr<PromptIdCell> prompt_request_id = std::make_shared<PromptIdCell>();

  std::mutex time_mu;
  std::optional<std::chrono::system_clock::time_point> turn_started_at;
  // The running turn's user message, as the window numbered it; none when the send named none.
  std::optional<uint32_t> turn_ordinal;
  Clock::time_point last_activity = Clock::now();
  Clock::time_point last_output = Clock::now();

  std::mutex perm_mu;
  std::map<uint64_t, Json> pending_permission_options;

  std::mutex config_mu;
  Json session_config;
  // How the session's mode and model are set: what it offered, kept up to date by its
  // configuration updates.
  AcpSessionOffers offers;
  std::optional<Json> last_usage_update;

  // The background tasks it started; set before its reader starts, then only read. None
  // when no family follows them.
  std::shared_ptr<AcpBackgroundTasks> bg_tasks;
  bool has_running_bg_tasks() { return bg_tasks && bg_tasks->any_running(); }
  void fail_bg_tasks() {
    if (bg_tasks) bg_tasks->fail_all();
  }

  // The last lines of standard error, quoted when the handshake fails.
  std::mutex stderr_mu;
  std::deque<std::string> stderr_tail;
  static constexpr size_t kStderrKeep = 64;
  std::atomic<bool> stderr_done{false};

  std::vector<std::string> last_stderr(size_t n) {
    std::lock_guard l(stderr_mu);
    size_t from = stderr_tail.size() > n ? stderr_tail.size() - n : 0;
    return {stderr_tail.begin() + static_cast<std::ptrdiff_t>(from), stderr_tail.end()};
  }
  void fail_pending(const std::string& text) {
    std::map<uint64_t, std::shared_ptr<Slot>> taken;
    {
      std::lock_guard l(pending_mu);
      taken.swap(pending);
    }
    for (auto& [id, slot] : taken) slot->try_send(boost::system::error_code(), ReplyOutcome(text));
  }
  // The waiters of a process given up as a whole see their channel closed.
  void close_pending() {
    std::map<uint64_t, std::shared_ptr<Slot>> taken;
    {
      std::lock_guard l(pending_mu);
      taken.swap(pending);
    }
    for (auto& [id, slot] : taken) slot->close();
  }
  void kill() {
    std::lock_guard l(child_mu);
    if (child) child->kill_tree();
  }
};

namespace {

using agent_io::within;
asio::awaitable<ReplyOutcome> receive(std::shared_ptr<Slot> slot) {
  co_return co_await slot->async_receive(asio::use_awaitable);
}

// Built outside the coroutines: g++ 12 cannot keep a braced list alive in a coroutine frame.
Json initialize_params() {
  // File and terminal requests are answered "not implemented", so they are not offered.
  return Json{{"protocolVersion", 1},
              {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}}};
}
Json load_params(const std::string& session, const std::string& cwd) {
  return Json{{"sessionId", session}, {"cwd", cwd}, {"mcpServers", Json::array()}};
}
Json prompt_params(const std::string& session, Json blocks) {
  return Json{{"sessionId", session}, {"prompt", std::move(blocks)}};
}
Json cancelled_outcome() { return Json{{"outcome", {{"outcome", "cancelled"}}}}; }
Json session_only(const std::string& session) { return Json{{"sessionId", session}}; }

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : std::string("None");
}

std::string stderr_suffix(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::string s = " | stderr: ";
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? " | " : "") + lines[i];
  return s;
}

}  // namespace

std::shared_ptr<AcpDriver> AcpDriver::create(AcpServices s) {
  return std::shared_ptr<AcpDriver>(new AcpDriver(std::move(s)));
}
AcpDriver::AcpDriver(AcpServices s) : s_(std::move(s)) {}
AcpDriver::~AcpDriver() {
  std::map<int64_t, std::shared_ptr<AcpProcess>> all;
  {
    std::lock_guard l(mu_);
    all.swap(procs_);
  }
  for (auto& [id, p] : all) {
    p->stopped = true;
    p->reader.abort();
    p->kill();
  }
}

std::shared_ptr<AcpProcess> AcpDriver::find(int64_t task_id) {
  std::lock_guard l(mu_);
  auto it = procs_.find(task_id);
  return it == procs_.end() ? nullptr : it->second;
}
bool AcpDriver::has_process(int64_t task_id) { return find(task_id) != nullptr; }
bool AcpDriver::permission_pending(int64_t task_id, uint64_t request_id) {
  auto p = find(task_id);
  if (!p) return false;
  std::lock_guard l(p->perm_mu);
  return p->pending_permission_options.count(request_id) != 0;
}
bool AcpDriver::turn_in_flight(int64_t task_id) {
  auto p = find(task_id);
  return p && p->turn_in_flight;
}
std::optional<pid_t> AcpDriver::process_pid(int64_t task_id) {
  auto p = find(task_id);
  if (!p) return std::nullopt;
  std::lock_guard l(p->child_mu);
  return p->child ? std::optional<pid_t>(p->child->pid()) : std::nullopt;
}
std::optional<std::string> AcpDriver::session_id(int64_t task_id) {
  auto p = find(task_id);
  if (!p) return std::nullopt;
  std::lock_guard l(p->session_mu);
  return p->session_id;
}
std::vector<Json> AcpDriver::agent_commands(int64_t task_id) {
  std::lock_guard l(commands_mu_);
  auto it = agent_commands_.find(task_id);
  return it == agent_commands_.end() ? std::vector<Json>{} : it->second;
}

void AcpDriver::set_palette(store::CliKind kind, std::function<Json()> palette) {
  std::lock_guard l(commands_mu_);
  palettes_[kind] = std::move(palette);
}

void AcpDriver::set_launch_digests(AcpLaunchDigests digests) {
  std::lock_guard l(lent_mu_);
  digests_ = std::move(digests);
}

void AcpDriver::mark_mcp_servers_stale(store::CliKind kind) {
  std::lock_guard l(mu_);
  for (auto& [task_id, p] : procs_)
    if (p->profile->kind == kind) p->mcp_servers_stale = true;
  // One still in its handshake may have read them before the change.
  for (auto& [task_id, p] : starting_)
    if (p->profile->kind == kind) p->mcp_servers_stale = true;
}

void AcpDriver::set_background_tasks(AcpBackgroundTasksFactory make) {
  std::lock_guard l(lent_mu_);
  background_tasks_ = std::move(make);
}

// The view holds the process weakly: a tracker that outlives it sees no session and no turn.
std::shared_ptr<AcpBackgroundTasks> AcpDriver::make_background_tasks(const std::shared_ptr<AcpProcess>& p) {
  AcpBackgroundTasksFactory make;
  {
    std::lock_guard l(lent_mu_);
    make = background_tasks_;
  }
  if (!make) return nullptr;
  std::weak_ptr<AcpProcess> weak = p;
  AcpProcessView view;
  view.task_id = p->task_id;
  view.tag = p->tag;
  view.session_id = [weak]() -> std::optional<std::string> {
    auto proc = weak.lock();
    if (!proc) return std::nullopt;
    std::lock_guard l(proc->session_mu);
    return proc->session_id;
  };
  view.turn_in_flight = [weak] {
    auto proc = weak.lock();
    return proc && proc->turn_in_flight;
  };
  view.emit = [emitter = s_.emitter, id = p->task_id](DisplayEvent event) {
    if (emitter) emitter->emit_task_event(std::to_string(id), std::move(event));
  };
  return make(std::move(view));
}

std::map<int64_t, std::vector<Json>> AcpDriver::all_agent_commands() {
  std::lock_guard l(commands_mu_);
  return {agent_commands_.begin(), agent_commands_.end()};
}

void AcpDriver::emit(int64_t task_id, DisplayEvent event) {
  if (s_.emitter) s_.emitter->emit_task_event(std::to_string(task_id), std::move(event));
}

void AcpDriver::drop_open_prompts(int64_t task_id) {
  std::lock_guard l(held_prompts_.mu);
  held_prompts_.map.erase(task_id);
}

// The agent's record holds no end of a turn: a note the chat showed at the end of one is
// kept with its user message, and a reloaded history shows it there. A failed write costs
// the note there, never the turn's end.
void AcpDriver::keep_turn_note(AcpProcess& p, std::string text, std::optional<std::string> level) {
  store::keep_turn_note(s_.store, p.task_id, turn_ordinal_of(p), std::move(text), std::move(level),
                        p.tag);
}

void AcpDriver::keep_crash_note(AcpProcess& p, std::string text) {
  store::keep_crash_note(s_.store, p.task_id, turn_ordinal_of(p), std::move(text), p.tag);
}

std::optional<uint32_t> AcpDriver::turn_ordinal_of(AcpProcess& p) {
  std::lock_guard l(p.time_mu);
  return p.turn_ordinal;
}

void AcpDriver::end_cut_cards(int64_t task_id) {
  if (s_.emitter) s_.emitter->end_stopped_cards(std::to_string(task_id));
}

// A failed write costs the note in a reloaded history, never the interrupt.
void AcpDriver::keep_cancelled_answer(int64_t task_id, uint64_t request_id) {
  store::PermissionAnswerRecord r{task_id, std::nullopt, "deny", "", 0};
  {
    std::lock_guard l(held_prompts_.mu);
    auto held = held_prompts_.map.find(task_id);
    if (held == held_prompts_.map.end()) return;
    auto prompt = std::find_if(held->second.begin(), held->second.end(), [&](const Json& e) {
      return e.is_object() && e.value("request_id", "") == std::to_string(request_id);
    });
    if (prompt == held->second.end()) return;
    r.tool_name = prompt->value("tool_name", "");
    if (auto id = prompt->find("tool_use_id"); id != prompt->end() && id->is_string())
      r.tool_use_id = *id;
  }
  r.answered_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  try {
    auto c = s_.store.lock();
    store::insert_permission_answer(*c, r);
  } catch (const std::exception& e) {
    log_line("[acp " + std::to_string(task_id) + "]",
             std::string("cancelled prompt not kept: ") + e.what());
  }
}

// A process given up by us: nothing it says is carried out any more, and its group ends.
void AcpDriver::discard(const std::shared_ptr<AcpProcess>& p) {
  p->stopped = true;
  p->reader.abort();
  p->kill();
  p->fail_bg_tasks();
}

// As discard, but the agent is asked to end and given end_grace to do so: an agent keeps
// the session the task goes on in, and may hold its last entries in buffers it writes out
// only as it ends (claude-code-acp's Claude Code writes its transcript every 100 ms); a
// kill would lose them and the next agent would not find the session. The ending goes on
// in the background; the task's next start waits for it (wait_for_endings).
void AcpDriver::retire(const std::shared_ptr<AcpProcess>& p) {
  p->stopped = true;
  p->reader.abort();
  p->fail_bg_tasks();
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard l(p->child_mu);
    child = std::move(p->child);
  }
  if (!child) return;
  if (!s_.app) {
    child->kill_tree();
    return;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard l(mu_);
    ending_.emplace(p->task_id, ended);
  }
  std::weak_ptr<AcpDriver> weak = weak_from_this();
  const int64_t task_id = p->task_id;
  asio::co_spawn(
      s_.app->io().get_executor(),
      [child, grace = end_grace]() -> asio::awaitable<void> {
        co_await platform::end_process_tree_gently(*child, grace);
      },
      [weak, task_id, ended](std::exception_ptr) {
        ended->store(true);
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard l(self->mu_);
        auto [first, last] = self->ending_.equal_range(task_id);
        for (auto it = first; it != last; ++it) {
          if (it->second == ended) {
            self->ending_.erase(it);
            break;
          }
        }
      });
}

asio::awaitable<void> AcpDriver::wait_for_endings(int64_t task_id) {
  const auto ending = [&] {
    std::lock_guard l(mu_);
    auto [first, last] = ending_.equal_range(task_id);
    return std::any_of(first, last, [](const auto& e) { return !e.second->load(); });
  };
  if (!ending()) co_return;
  log_line("[acp " + std::to_string(task_id) + "]", "waiting for the task's previous agent to end");
  // The ending itself is bounded (the grace, then a kill and the reap); this bound only
  // keeps a start from waiting on a reap that never comes.
  const auto deadline = Clock::now() + end_grace + std::chrono::seconds(5);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (ending() && Clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// ---------------------------------------------------------------------------------------
// Writing

asio::awaitable<void> AcpDriver::write_line(AcpProcess& p, std::string line) {
  if (!p.in) throw AppError::io("stdin closed");
  auto wrote = co_await within(
      [](AcpProcess* proc, std::string l) -> asio::awaitable<bool> {
        co_await proc->in->write(std::move(l));
        co_return true;
      }(&p, std::move(line)),
      s_.write_timeout);
  if (!wrote) throw AppError::io("write timed out");
}

asio::awaitable<Json> AcpDriver::acp_call(std::shared_ptr<AcpProcess> p, std::string label, std::string method,
                                          Json params, std::chrono::milliseconds timeout) {
  const uint64_t id = p->next_id.fetch_add(1);
  auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard l(p->pending_mu);
    p->pending[id] = slot;
  }
  try {
    co_await write_line(*p, acp_request_line(id, method, params));
  } catch (const AppError& e) {
    throw AppError::io("写 " + label + " stdin 失败: " + e.text());
  }
  std::optional<ReplyOutcome> got;
  try {
    got = co_await within(receive(slot), timeout);
  } catch (const boost::system::system_error&) {
    throw AppError::internal(label + " " + method + " 通道关闭");
  }
  if (!got) {
    std::lock_guard l(p->pending_mu);
    p->pending.erase(id);
    throw AppError::internal(label + " " + method + " 响应超时");
  }
  if (auto* err = std::get_if<std::string>(&*got)) throw AppError::internal(label + " " + method + " 错误: " + *err);
  co_return std::move(*std::get<json::Box>(*got));
}

// ---------------------------------------------------------------------------------------
// Turns

void AcpDriver::settle(AcpProcess& p, bool failed) {
  TaskStatus status = failed ? TaskStatus::kError : TaskStatus::kIdle;
  // The window learns how the turn ended whether or not the store took it.
  auto refused = agent_io::write_final_status(s_.store, p.task_id, status);
  emit(p.task_id, session::ev::Result{failed});
  settle_status(p.task_id, status, refused);
}

void AcpDriver::settle_status(int64_t task_id, TaskStatus status, const std::optional<std::string>& refused) {
  dispatch::App* app = s_.app;
  agent_io::settle_final_status(
      app ? app->io().get_executor() : asio::any_io_executor(), s_.store,
      [app](int64_t t, TaskStatus s) {
        if (app) state::emit_task_status(app->events(), t, s);
      },
      task_id, status, refused, "[acp]",
      [&](const std::string& note) { emit(task_id, session::ev::SystemNote{note, std::string("error")}); });
}

void AcpDriver::end_turn(AcpProcess& p, AcpRouterState& router, const std::string& stop_reason) {
  p.turn_in_flight = false;
  {
    std::lock_guard l(p.time_mu);
    p.last_activity = Clock::now();
  }
  {
    std::lock_guard l(p.perm_mu);
    p.pending_permission_options.clear();
  }
  drop_open_prompts(p.task_id);

  const AcpProfile& profile = *p.profile;
  if (profile.last_usage) {
    std::optional<std::string> sid;
    {
      std::lock_guard l(p.session_mu);
      sid = p.session_id;
    }
    if (sid) {
      try {
        if (auto usage = profile.last_usage(*sid)) emit(p.task_id, session::ev::UsageReport{*usage});
      } catch (const std::exception& e) {
        log_line(p.tag, std::string("usage read failed: ") + e.what());
      }
    }
  } else if (router.last_prompt_usage) {
    emit(p.task_id, session::ev::UsageReport{*router.last_prompt_usage});
    router.last_prompt_usage.reset();
  }

  // Only the client's session/cancel ends a turn so: the user's interrupt, which the chat
  // notes when the turn's result arrives.
  if (stop_reason == "cancelled") {
    end_cut_cards(p.task_id);
    keep_turn_note(p, std::string(session::kInterruptedByUserText));
  }
  bool failed = false;
  bool had_output = p.turn_had_output.exchange(true);
  if (stop_reason == "error") {
    failed = true;
  } else if (!had_output && stop_reason == "end_turn") {
    std::optional<std::chrono::system_clock::time_point> since;
    {
      std::lock_guard l(p.time_mu);
      since = p.turn_started_at;
    }
    std::string note = profile.silent_turn_note ? profile.silent_turn_note(since) : profile.label + " 本轮未产生任何输出";
    emit(p.task_id, session::ev::SystemNote{note, std::string("error")});
    failed = true;
  }
  settle(p, failed);
}

// A turn cut short by us (a stop, an interrupt that had to stop, stop of every agent): it ends as
// an interrupted turn, never left running.
void AcpDriver::end_interrupted_turn(AcpProcess& p, bool note, bool by_user) {
  if (!p.turn_in_flight.exchange(false)) return;
  {
    std::lock_guard l(p.prompt_request_id->mu);
    p.prompt_request_id->id.reset();
  }
  drop_open_prompts(p.task_id);
  end_cut_cards(p.task_id);
  if (note) {
    std::string text = p.profile->label + " 进程已停止,本轮中断";
    keep_turn_note(p, text, std::string("warning"));
    emit(p.task_id, session::ev::SystemNote{std::move(text), std::string("warning")});
  }
  // The chat notes the user's interrupt when the turn's result arrives, after the stop's.
  if (by_user) keep_turn_note(p, std::string(session::kInterruptedByUserText));
  settle(p, false);
}

asio::awaitable<void> AcpDriver::send_prompt(std::shared_ptr<const AcpProfile> profile,
                                             int64_t task_id, Json prompt_blocks,
                                             std::optional<uint32_t> user_ordinal) {
  auto p = find(task_id);
  if (!p) throw AppError::internal(profile->process_word + " 进程未启动");
  const std::string& word = p->profile->process_word;
  std::optional<std::string> sid;
  {
    std::lock_guard l(p->session_mu);
    sid = p->session_id;
  }
  if (!sid) throw AppError::internal(word + " 无 session");
  if (p->turn_in_flight.exchange(true)) throw AppError::invalid(p->profile->label + " 当前仍有一轮在运行");
  const uint64_t id = p->next_id.fetch_add(1);
  {
    std::lock_guard l(p->time_mu);
    p->last_activity = Clock::now();
    p->turn_started_at = std::chrono::system_clock::now();
    p->turn_ordinal = user_ordinal;
  }
  auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard l(p->pending_mu);
    p->pending[id] = slot;
  }
  {
    std::lock_guard l(p->prompt_request_id->mu);
    p->prompt_request_id->id = id;
  }
  p->display_suppressed = false;
  p->turn_had_output = false;
  p->warned = false;
  std::string line = acp_request_line(id, "session/prompt", prompt_params(*sid, std::move(prompt_blocks)));
  try {
    co_await write_line(*p, std::move(line));
  } catch (const AppError& e) {
    {
      std::lock_guard l(p->pending_mu);
      p->pending.erase(id);
    }
    {
      std::lock_guard l(p->prompt_request_id->mu);
      if (p->prompt_request_id->id == id) p->prompt_request_id->id.reset();
    }
    p->turn_in_flight = false;
    throw AppError::io("写 " + word + " stdin 失败: " + e.text());
  }
}

asio::awaitable<bool> AcpDriver::answer_permission(std::shared_ptr<const AcpProfile> profile, int64_t task_id,
                                                   uint64_t request_id, std::string behavior,
                                                   std::optional<std::string> option_id) {
  auto p = find(task_id);
  if (!p) throw AppError::internal(profile->process_word + " 进程未启动");
  std::optional<Json> options;
  bool pending = false;
  {
    std::lock_guard l(p->perm_mu);
    auto it = p->pending_permission_options.find(request_id);
    if (it != p->pending_permission_options.end()) {
      pending = true;
      options = std::move(it->second);
      p->pending_permission_options.erase(it);
    }
  }
  // The agent is answered once per request: a second answer would reach a request id it
  // has already settled.
  if (!pending) co_return false;
  {
    std::lock_guard l(p->time_mu);
    p->last_activity = Clock::now();
  }
  std::optional<std::string> option = option_id && acp_options_contain(options, *option_id)
                                          ? *option_id
                                          : pick_acp_option(options, behavior);
  // No option of that kind: fail closed.
  Json outcome = option ? acp_selected_outcome(*option) : acp_cancelled_outcome();
  try {
    co_await write_line(*p, acp_response_line(request_id, outcome));
  } catch (const AppError& e) {
    throw AppError::io("写 " + p->profile->process_word + " stdin 失败: " + e.text());
  }
  co_return true;
}

// ---------------------------------------------------------------------------------------
// Reader loop

void AcpDriver::carry_out(const std::shared_ptr<AcpProcess>& p, AcpRouterState& router, AcpRouted out) {
  std::visit(
      [&](auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, routed::Event>) {
          if (p->display_suppressed) return;
          p->turn_had_output = true;
          DisplayEvent e = std::move(it.event);
          if (auto* d = std::get_if<session::ev::AssistantDelta>(&e))
            e = session::ev::AssistantText{std::move(d->text), std::move(d->parent_tool_use_id)};
          else if (auto* t = std::get_if<session::ev::ThinkingDelta>(&e))
            e = session::ev::Thinking{std::move(t->text), std::move(t->parent_tool_use_id)};
          emit(p->task_id, std::move(e));
        } else if constexpr (std::is_same_v<T, routed::Reply>) {
          std::shared_ptr<Slot> slot;
          {
            std::lock_guard l(p->pending_mu);
            auto e = p->pending.find(it.id);
            if (e == p->pending.end()) return;
            slot = e->second;
            p->pending.erase(e);
          }
          slot->try_send(boost::system::error_code(), std::move(it.outcome));
        } else if constexpr (std::is_same_v<T, routed::CommandsChanged>) {
          std::function<Json()> palette;
          const store::CliKind kind = p->profile->kind;
          {
            std::lock_guard l(commands_mu_);
            auto& kept = agent_commands_[p->task_id];
            kept.clear();
            for (const auto& c : it.commands) kept.push_back(*c);
            if (auto found = palettes_.find(kind); found != palettes_.end()) palette = found->second;
          }
          if (p->profile->announces_commands && s_.app) {
            const std::string cli(store::to_wire(kind));
            Json commands = Json::array();
            if (palette) {
              // Built after the lock is released: the palette reads the lists itself.
              try {
                commands = palette();
              } catch (const std::exception& e) {
                log_line(p->tag, cli + " palette read failed: " + e.what());
                return;
              }
            } else {
              for (auto& c : it.commands) commands.push_back(*c);
            }
            s_.app->events().emit("commands/changed", Json{{"cli", cli}, {"commands", commands}});
          }
        } else if constexpr (std::is_same_v<T, routed::ConfigOptions>) {
          std::lock_guard l(p->config_mu);
          p->offers.config_options = it.value;
          p->session_config = std::move(*it.value);
        } else if constexpr (std::is_same_v<T, routed::UsageUpdate>) {
          std::lock_guard l(p->config_mu);
          p->last_usage_update = std::move(*it.update);
        } else if constexpr (std::is_same_v<T, routed::SessionId>) {
          std::lock_guard l(p->session_mu);
          if (p->session_id == it.id) return;
          log_line(p->tag, "reader 发现 session 变化: " + debug_opt(p->session_id) + " → " + it.id);
          p->session_id = it.id;
        } else if constexpr (std::is_same_v<T, routed::TurnEnded>) {
          end_turn(*p, router, it.stop_reason);
        } else if constexpr (std::is_same_v<T, routed::PermissionRequest>) {
          if (it.input->is_object() && it.input->contains("options")) {
            std::lock_guard l(p->perm_mu);
            p->pending_permission_options[it.id] = (*it.input)["options"];
          }
          // Named by its tool call, the one the session's history keeps, so that a kept answer
          // finds its place there again.
          DisplayEvent e =
              session::ev::PermissionRequest{std::to_string(it.id), it.title, it.input, it.call_id};
          {
            std::lock_guard l(held_prompts_.mu);
            held_prompts_.map[p->task_id].push_back(session::display_event_to_value(e));
          }
          emit(p->task_id, std::move(e));
        } else if constexpr (std::is_same_v<T, routed::NotImplemented>) {
          std::string line = acp_error_response_line(it.id, -32601, it.message);
          auto self = shared_from_this();
          asio::co_spawn(
              s_.app ? s_.app->io().get_executor() : asio::any_io_executor(),
              [self, p, line]() -> asio::awaitable<void> {
                try {
                  co_await self->write_line(*p, line);
                } catch (const std::exception& e) {
                  log_line("[acp " + std::to_string(p->task_id) + "]", std::string("answer not written: ") + e.what());
                }
              },
              asio::detached);
        } else if constexpr (std::is_same_v<T, routed::BgStart>) {
          if (p->bg_tasks) p->bg_tasks->started(it.start);
        }
      },
      out);
}

asio::awaitable<void> AcpDriver::reader_loop(std::shared_ptr<AcpProcess> p,
                                             std::shared_ptr<agent_io::TaskHandle::State> aborted) {
  AcpRouterState router(p->prompt_request_id, *p->profile);
  agent_io::LineReader lines(*p->out, kMaxLineBytes, p->tag);
  auto stamp = [&] {
    std::lock_guard l(p->time_mu);
    p->last_output = Clock::now();
  };
  stamp();
  while (auto line = co_await lines.next()) {
    if (aborted->aborted) co_return;
    for (auto& out : route_acp_message(router, *line)) {
      try {
        carry_out(p, router, std::move(out));
      } catch (const std::exception& e) {
        log_line(p->tag, std::string("line skipped: ") + e.what());
      }
    }
    stamp();
  }
  if (aborted->aborted) co_return;

  // End of output (or a read failure: the process is no use to us either way).
  {
    std::lock_guard l(mu_);
    auto it = procs_.find(p->task_id);
    if (it != procs_.end() && it->second->generation == p->generation) {
      procs_.erase(it);
      std::lock_guard cl(commands_mu_);
      agent_commands_.erase(p->task_id);
    }
  }
  p->fail_pending(p->profile->process_word + " 进程退出");
  if (p->turn_in_flight.exchange(false) && !p->stopped) {
    drop_open_prompts(p->task_id);
    auto refused = agent_io::write_final_status(s_.store, p->task_id, TaskStatus::kError);
    // The agent records no end of the calls it had running: their cards end as failed with
    // it, as the turn the kept note ends reads back.
    if (s_.emitter) s_.emitter->end_crashed_cards(std::to_string(p->task_id));
    keep_crash_note(*p, acp_unexpected_exit_text(p->profile->label));
    emit(p->task_id, session::ev::SystemNote{acp_unexpected_exit_text(p->profile->label), std::string("error")});
    emit(p->task_id, session::ev::Result{true});
    settle_status(p->task_id, TaskStatus::kError, refused);
  }
  // An agent that closed its output can do nothing more for us; whatever it left
  // running ends with it.
  p->kill();
  p->fail_bg_tasks();
}

asio::awaitable<void> AcpDriver::stderr_reader(std::shared_ptr<AcpProcess> p) {
  agent_io::LineReader lines(*p->err, 1u << 20, p->tag);
  while (auto line = co_await lines.next()) {
    std::string text = is_valid_utf8(*line) ? *line : lossy_utf8(*line);
    log_line(p->tag, "stderr: " + text);
    std::lock_guard l(p->stderr_mu);
    p->stderr_tail.push_back(std::move(text));
    if (p->stderr_tail.size() > AcpProcess::kStderrKeep) p->stderr_tail.pop_front();
  }
  p->stderr_done = true;
}

asio::awaitable<void> AcpDriver::stall_watchdog(std::shared_ptr<AcpProcess> p) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool first = true;; first = false) {
    if (!first) {
      timer.expires_after(s_.watchdog_period);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (p->stopped) co_return;
    if (!p->turn_in_flight) {
      p->warned = false;
      continue;
    }
    bool asking;
    {
      std::lock_guard l(p->perm_mu);
      asking = !p->pending_permission_options.empty();
    }
    if (asking) {
      // The agent waits for the user, not the other way round: that wait is no stall.
      std::lock_guard l(p->time_mu);
      p->last_activity = Clock::now();
      continue;
    }
    Clock::time_point last;
    {
      std::lock_guard l(p->time_mu);
      last = std::max(p->last_output, p->last_activity);
    }
    auto stall = Clock::now() - last;
    if (stall <= s_.stall_after) continue;
    if (p->warned.exchange(true)) continue;
    std::string secs = std::to_string(std::chrono::duration<double>(stall).count()) + "s";
    log_line("[watchdog " + std::to_string(p->task_id) + "]", "回合 " + secs + " 无输入,疑似卡死,提示用户");
    emit(p->task_id, session::ev::SystemNote{p->profile->stall_notice.value_or(""), std::string("warning")});
  }
}

// ---------------------------------------------------------------------------------------
// Start

asio::awaitable<void> AcpDriver::ensure_acp_process(int64_t task_id, AcpLaunch launch) {
  const std::shared_ptr<const AcpProfile> profile = launch.profile;
  const std::string& label = profile->label;
  const std::string& debug = profile->short_name;
  const store::CliKind kind = profile->kind;
  const std::string kind_wire(store::to_wire(kind));
  AcpLaunchDigests digests;
  {
    std::lock_guard l(lent_mu_);
    digests = digests_;
  }

  // 2-3. MCP fingerprint and the executable (a missing one fails even with a live process).
  std::string mcp = digests.mcp ? digests.mcp(std::filesystem::path(launch.cwd)) : std::string();
  std::optional<std::string> configured;
  {
    auto c = s_.store.lock();
    configured = store::get_cli_path(*c, kind);
  }
  std::optional<std::string_view> configured_view;
  if (configured) configured_view = *configured;
  std::string program = s_.find_program
                            ? s_.find_program(kind_wire, configured_view)
                            : cli_path::resolve_cli_binary(profile->cli, configured_view).string();

  // 4-5. The stored session and model settings.
  std::optional<std::string> stored_session, model, thinking;
  try {
    auto c = s_.store.lock();
    auto task = store::get_task(*c, task_id);
    if (profile->stored_session) stored_session = profile->stored_session(task);
    if (profile->model) model = profile->model(task);
    if (profile->thinking) thinking = profile->thinking(task);
  } catch (const std::exception& e) {
    log_line("[" + debug + " " + std::to_string(task_id) + "]",
             std::string("task unreadable, no stored session to resume: ") + e.what());
  }
  log_line("[" + debug + " " + std::to_string(task_id) + "]",
           "ensure 读模型: model_raw=" + debug_opt(model) + " thinking=" + debug_opt(thinking));
  // The provider the model names: an edit of its key or address reaches the agent only
  // through a new launch.
  std::vector<store::ModelProvider> providers;
  try {
    auto c = s_.store.lock();
    providers = store::load_model_providers(*c);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("查询供应商列表失败: ") + e.what());
  }

  // 6. Fingerprint.
  AcpLaunchFingerprint fp;
  fp.cwd = launch.cwd;
  fp.cli = program;
  fp.mcp = mcp;
  fp.plugins = digests.plugins ? digests.plugins() : std::string();
  if (profile->model_key) fp.model_key = profile->model_key(model, thinking);
  fp.proxy_url = launch.proxy_url;
  fp.no_proxy = launch.no_proxy;
  fp.provider =
      acp_provider_digest(providers, profile->model_provider_id ? profile->model_provider_id(model) : std::nullopt);

  // 7. Registry check.
  const std::string tag = "[" + label + " " + std::to_string(task_id) + "]";
  std::shared_ptr<AcpProcess> old;
  {
    std::lock_guard l(mu_);
    auto it = procs_.find(task_id);
    if (it != procs_.end()) {
      auto& e = it->second;
      const agent_io::Relaunch verdict = agent_io::relaunch_verdict(*e, fp);
      // A task whose session was cleared (a fresh start after a summary) must not go on in
      // the conversation the live process holds.
      bool cleared = false;
      if (verdict == agent_io::Relaunch::kReuse && !stored_session) {
        std::lock_guard sl(e->session_mu);
        cleared = e->session_id.has_value();
      }
      const bool stale = e->mcp_servers_stale;
      if (verdict == agent_io::Relaunch::kReuse && !cleared && !stale) co_return;
      if (cleared)
        log_line(tag, "任务的会话已清除 → 重生进程,开启新会话");
      else if (verdict == agent_io::Relaunch::kReuse)
        log_line(tag, "MCP 配置变更 → 重生进程");
      else if (verdict == agent_io::Relaunch::kExited)
        log_line(tag, "现存进程已退出,移除并重生");
      else
        log_line(tag, e->fingerprint.provider != fp.provider ? "模型供应商配置变更 → 重生进程"
                                                             : "spawn 指纹变更(cwd/cli/mcp) → 重生进程");
      old = e;
      procs_.erase(it);
      std::lock_guard cl(commands_mu_);
      agent_commands_.erase(task_id);
    }
  }
  if (old) retire(old);
  // The new agent reads the session the old one wrote last.
  co_await wait_for_endings(task_id);

  auto p = co_await spawn_and_handshake(task_id, std::move(launch), fp);

  // 21. Registration.
  std::shared_ptr<AcpProcess> replaced;
  bool lost_race = false;
  std::optional<std::string> winner_session;
  {
    std::lock_guard l(mu_);
    auto it = procs_.find(task_id);
    if (it != procs_.end() && it->second->fingerprint == fp) {
      lost_race = true;
      std::lock_guard sl(it->second->session_mu);
      winner_session = it->second->session_id;
    } else {
      if (it != procs_.end()) replaced = it->second;
      procs_[task_id] = p;
    }
  }
  if (replaced) discard(replaced);
  if (lost_race) {
    if (winner_session) {
      try {
        auto c = s_.store.lock();
        if (profile->store_session) profile->store_session(*c, task_id, *winner_session);
      } catch (const std::exception& e) {
        log_line("[acp " + std::to_string(task_id) + "]", std::string("session id not stored: ") + e.what());
      }
    }
    log_line(tag, "并发 ensure 已存在同指纹进程,复用现有,弃用自起进程");
    discard(p);
  }
}

asio::awaitable<std::shared_ptr<AcpProcess>> AcpDriver::spawn_and_handshake(int64_t task_id, AcpLaunch launch,
                                                                           AcpLaunchFingerprint fp) {
  const std::shared_ptr<const AcpProfile> profile = launch.profile;
  const std::string& label = profile->label;
  const std::string& debug = profile->short_name;
  const std::string tag = "[" + label + " " + std::to_string(task_id) + "]";

  // 8. Provider check.
  if (profile->ready && !profile->ready()) throw AppError::invalid(profile->not_ready_text);

  // 9. Command.
  platform::SpawnOptions o;
  o.program = fp.cli;
  o.args = profile->spawn_args;
  o.cwd = launch.cwd;
  o.in = o.out = o.err = platform::Stdio::kPipe;
  o.guard = s_.guard;
  o.env = s_.base_env ? s_.base_env() : platform::Environment::current();
  for (const auto& name : profile->unset_env) o.env.unset(name);
  for (auto& v : launch.env) o.env.set(v.key, v.value);

  // 10-11. Providers and the launch environment, with what the agent's own files need.
  std::optional<std::string> model, thinking;
  std::vector<store::ModelProvider> providers;
  {
    auto c = s_.store.lock();
    try {
      providers = store::load_model_providers(*c);
    } catch (const std::exception& e) {
      throw AppError::internal(std::string("查询供应商列表失败: ") + e.what());
    }
    try {
      auto task = store::get_task(*c, task_id);
      if (profile->model) model = profile->model(task);
      if (profile->thinking) thinking = profile->thinking(task);
    } catch (const std::exception& e) {
      log_line("[acp " + std::to_string(task_id) + "]",
               std::string("task unreadable, default model and thinking: ") + e.what());
    }
  }
  if (profile->launch_env)
    for (auto& [k, v] : profile->launch_env(providers, model, thinking, task_id)) o.env.set(k, v);

  // 12. Proxy.
  const agent_io::ProxyEnv proxy{launch.proxy_url, launch.no_proxy};
  agent_io::apply_proxy_env(o.env, proxy);

  // 13-16. Spawn, pipes, generation, shared state.
  auto ex = s_.app->io().get_executor();
  auto p = std::make_shared<AcpProcess>();
  p->task_id = task_id;
  p->profile = profile;
  p->fingerprint = fp;
  p->tag = tag;
  p->child = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(o, ex));
  if (!p->child->stdin_pipe || !p->child->stdout_pipe || !p->child->stderr_pipe) {
    p->kill();
    throw AppError::internal(label + " 管道不可用");
  }
  p->in = std::make_unique<agent_io::StdinWriter>(std::move(*p->child->stdin_pipe));
  p->out.emplace(std::move(*p->child->stdout_pipe));
  p->err.emplace(std::move(*p->child->stderr_pipe));
  p->generation = generation_.fetch_add(1);
  p->bg_tasks = make_background_tasks(p);
  {
    std::lock_guard l(mu_);
    starting_.emplace(task_id, p);
  }
  struct Started {
    AcpDriver& d;
    int64_t task_id;
    const AcpProcess* p;
    ~Started() {
      std::lock_guard l(d.mu_);
      auto [first, last] = d.starting_.equal_range(task_id);
      for (auto it = first; it != last; ++it) {
        if (it->second.get() == p) {
          d.starting_.erase(it);
          break;
        }
      }
    }
  } started{*this, task_id, p.get()};

  // 17. Tasks: stderr, the reader loop, the stall watchdog.
  auto self = shared_from_this();
  asio::co_spawn(ex, stderr_reader(p), asio::detached);
  p->reader = agent_io::TaskHandle::start(
      ex, [self, p](std::shared_ptr<agent_io::TaskHandle::State> st) { return self->reader_loop(p, std::move(st)); },
      tag.c_str(),
      "reader");
  if (profile->stall_notice) asio::co_spawn(ex, stall_watchdog(p), asio::detached);

  // 18. Handshake.
  const auto timeout = profile->handshake_timeout;
  std::string session;
  Json session_config;
  AcpSessionOffers offers;
  std::optional<AppError> failure;
  try {
    co_await acp_call(p, label, "initialize", initialize_params(), timeout);
    std::optional<Json> result;
    std::string source = "session/new";
    std::optional<std::string> stored;
    {
      auto c = s_.store.lock();
      try {
        auto task = store::get_task(*c, task_id);
        if (profile->stored_session) stored = profile->stored_session(task);
      } catch (const std::exception& e) {
        log_line("[acp " + std::to_string(task_id) + "]",
                 std::string("task unreadable, no stored session: ") + e.what());
      }
    }
    if (stored) {
      bool fallback = false;
      try {
        Json r = co_await acp_call(p, label, "session/load", load_params(*stored, launch.cwd), timeout);
        if (r.is_null()) {
          log_line("[" + label + "]", "session/load 返回 null(会话不存在),回退 session/new");
          fallback = true;
        } else {
          result = std::move(r);
          session = *stored;
          source = "session/load";
        }
      } catch (const AppError& e) {
        log_line("[" + label + "]", "session/load 失败(" + std::string(e.what()) + "),回退 session/new");
        fallback = true;
      }
      if (fallback) source = "session/new(fallback)";
    }
    if (!result) {
      result = co_await acp_call(p, label, "session/new", acp_session_params(launch.cwd), timeout);
      session = acp_session_id_of(*result, source, *profile);
    }
    // Stopped while the last answer was on its way: the agent is already gone.
    if (p->stopped) throw AppError::io("stopped");
    offers = acp_session_offers(*result);
    if (profile->session_config == AcpSessionConfig::kConfigOptions) {
      session_config = result->is_object() && result->contains("configOptions") ? (*result)["configOptions"] : Json();
    } else if (result->is_object() && (result->contains("models") || result->contains("modes"))) {
      session_config = Json::object();
      if (result->contains("models")) session_config["models"] = (*result)["models"];
      if (result->contains("modes")) session_config["modes"] = (*result)["modes"];
    }
  } catch (const AppError& e) {
    failure = e;
  }
  if (failure) {
    // The agent's last words often explain the failure: read standard error to its end
    // (the kill closes it) before quoting it.
    discard(p);
    asio::steady_timer pause(ex);
    for (int i = 0; i < 20 && !p->stderr_done; ++i) {
      pause.expires_after(std::chrono::milliseconds(25));
      co_await pause.async_wait(asio::use_awaitable);
    }
    std::string suffix = stderr_suffix(p->last_stderr(5));
    log_line("[" + debug + " " + std::to_string(task_id) + "]", std::string("handshake 失败: ") + failure->what() + suffix);
    throw AppError::internal(label + " 握手失败: " + failure->what() + suffix);
  }
  {
    std::lock_guard l(p->session_mu);
    p->session_id = session;
  }

  // 19. Persist.
  try {
    auto c = s_.store.lock();
    if (profile->store_session) profile->store_session(*c, task_id, session);
  } catch (...) {
    discard(p);
    throw;
  }
  {
    std::lock_guard l(p->config_mu);
    p->session_config = session_config;
    p->offers = offers;
  }

  // 20. Alignment of the stored settings the profile names, each the way the session offers
  // it; one it does not offer, or refuses, is told in the chat.
  if (profile->aligned_options) {
    std::optional<store::Task> task;
    try {
      auto c = s_.store.lock();
      task = store::get_task(*c, task_id);
    } catch (const std::exception& e) {
      log_line("[acp " + std::to_string(task_id) + "]", std::string("task unreadable: ") + e.what());
    }
    if (task) {
      for (const auto& [option, value, target] : profile->aligned_options(*task)) {
        const auto offered = acp_offered_values(offers, option);
        if (!offered || std::find(offered->begin(), offered->end(), target) == offered->end()) {
          log_line(tag, std::string("落库 ") + option + "=" + value + " → 目标 " + target + " 不在 configOptions 档位,跳过");
          emit(task_id, session::ev::SystemNote{acp_not_offered_text(label, option, target, offered) + ",未能应用",
                                                std::string("warning")});
          continue;
        }
        if (acp_offered_current(offers, option) == target) continue;
        log_line(tag, std::string("ensure 对齐 ") + option + "=" + target);
        auto [method, params] = acp_set_option_request(offers, session, option, target);
        std::optional<AppError> refused;
        try {
          co_await acp_call(p, profile->process_word, method, std::move(params), s_.align_timeout);
        } catch (const AppError& e) {
          refused = e;
        }
        if (refused) {
          log_line(tag, std::string("对齐 ") + option + "=" + target + " 失败: " + refused->what());
          emit(task_id, session::ev::SystemNote{label + " 未能应用 " + option + "=" + target + ": " + refused->text(),
                                                std::string("warning")});
        }
      }
    }
  }
  co_return p;
}

// ---------------------------------------------------------------------------------------
// Stop and interrupt

std::shared_ptr<AcpProcess> AcpDriver::remove_process(int64_t task_id) {
  std::shared_ptr<AcpProcess> removed;
  {
    std::lock_guard l(mu_);
    auto it = procs_.find(task_id);
    if (it != procs_.end()) {
      removed = it->second;
      procs_.erase(it);
    }
    std::lock_guard cl(commands_mu_);
    agent_commands_.erase(task_id);
  }
  if (removed) {
    removed->stopped = true;
    removed->reader.abort();
    removed->fail_pending("stopped");
    retire(removed);
  }
  return removed;
}

asio::awaitable<void> AcpDriver::stop_acp_process(int64_t task_id) {
  // The aborted reader never ends the turn it cut short: without this, a task stopped by
  // a setting change mid-turn would show running with no agent behind it.
  if (auto removed = remove_process(task_id)) end_interrupted_turn(*removed, false);
  // An agent still in its handshake: ended now, its handshake then fails as stopped.
  std::vector<std::shared_ptr<AcpProcess>> starting;
  {
    std::lock_guard l(mu_);
    auto [first, last] = starting_.equal_range(task_id);
    for (auto it = first; it != last; ++it) starting.push_back(it->second);
  }
  for (auto& p : starting) {
    p->stopped = true;
    p->fail_pending("stopped");
    discard(p);
  }
  co_return;
}

void AcpDriver::stop_all_acp_processes() {
  std::map<int64_t, std::shared_ptr<AcpProcess>> all;
  {
    std::lock_guard l(mu_);
    all.swap(procs_);
    std::lock_guard cl(commands_mu_);
    for (auto& [id, p] : all) agent_commands_.erase(id);
  }
  for (auto& [id, p] : all) {
    discard(p);
    p->close_pending();
    end_interrupted_turn(*p);
  }
}

void AcpDriver::reap_idle(Clock::time_point now) {
  std::vector<std::shared_ptr<AcpProcess>> idle;
  {
    std::lock_guard l(mu_);
    for (auto it = procs_.begin(); it != procs_.end();) {
      Clock::time_point last;
      {
        std::lock_guard tl(it->second->time_mu);
        last = it->second->last_activity;
      }
      auto elapsed = now > last ? now - last : Clock::duration::zero();
      // Background tasks are the agent's tools: a process whose tasks still run is busy.
      if (!it->second->turn_in_flight && elapsed > idle_limit && !it->second->has_running_bg_tasks()) {
        idle.push_back(it->second);
        it = procs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : idle) {
    retire(p);
    p->close_pending();
  }
}

void AcpDriver::start_idle_reaper() {
  if (!s_.app) return;
  std::weak_ptr<AcpDriver> weak = shared_from_this();
  const auto period = reaper_period;
  asio::co_spawn(
      s_.app->io().get_executor(),
      [weak, period]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          if (auto self = weak.lock())
            self->reap_idle(Clock::now());
          else
            co_return;
          timer.expires_after(period);
          co_await timer.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
}

std::optional<Json> AcpDriver::acp_get_config_options(int64_t task_id) {
  auto p = find(task_id);
  if (!p) return std::nullopt;
  std::lock_guard l(p->config_mu);
  return p->session_config;
}

asio::awaitable<bool> AcpDriver::acp_set_config_option(int64_t task_id, std::string config_id, std::string value,
                                                       std::string* refusal) {
  auto p = find(task_id);
  if (!p) co_return true;
  std::optional<std::string> sid;
  {
    std::lock_guard l(p->session_mu);
    sid = p->session_id;
  }
  if (!sid) co_return true;
  const std::string& label = p->profile->label;
  auto refuse = [&](std::string why) {
    if (refusal) *refusal = std::move(why);
  };
  AcpSessionOffers offers;
  {
    std::lock_guard l(p->config_mu);
    offers = p->offers;
  }
  auto [method, params] = acp_set_option_request(offers, *sid, config_id, value);
  const uint64_t id = p->next_id.fetch_add(1);
  auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard l(p->pending_mu);
    p->pending[id] = slot;
  }
  std::string line = acp_request_line(id, method, params);
  std::optional<std::string> write_error;
  try {
    co_await write_line(*p, std::move(line));
  } catch (const AppError& e) {
    write_error = e.text();
  }
  if (write_error) throw AppError::io("写 " + p->profile->process_word + " stdin 失败: " + *write_error);
  const std::string what = method.substr(method.find('/') + 1) + " " + config_id + "=" + value;
  const std::string change = config_id + "=" + value;
  std::optional<ReplyOutcome> got;
  bool closed = false;
  try {
    got = co_await within(receive(slot), config_timeout);
  } catch (const boost::system::system_error&) {
    closed = true;
  }
  if (closed) {
    log_line(p->tag, what + " 响应通道关闭");
    refuse(label + " 未答复 " + change);
    co_return false;
  }
  if (!got) {
    log_line(p->tag, what + " 失败或超时: Elapsed(())");
    refuse(label + " 未在时限内答复 " + change);
    co_return false;
  }
  if (auto* err = std::get_if<std::string>(&*got)) {
    if (*err == "stopped") co_return true;
    log_line(p->tag, what + " 错误: " + *err);
    refuse(label + " 未接受 " + change + ": " + *err);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> AcpDriver::acp_interrupt(int64_t task_id) {
  auto p = find(task_id);
  if (!p) co_return;
  std::optional<std::string> sid;
  {
    std::lock_guard l(p->session_mu);
    sid = p->session_id;
  }
  if (!sid) co_return;
  // Permission requests still open are part of the turn being cancelled: the protocol
  // wants each answered with the cancelled outcome.
  std::map<uint64_t, Json> open;
  {
    std::lock_guard l(p->perm_mu);
    open.swap(p->pending_permission_options);
  }
  std::optional<std::string> write_error;
  try {
    for (auto& [id, options] : open) {
      co_await write_line(*p, acp_response_line(id, cancelled_outcome()));
      keep_cancelled_answer(task_id, id);
      emit(task_id, session::ev::InteractionResolved{std::to_string(id), std::nullopt, std::string("deny")});
    }
    co_await write_line(*p, acp_notification_line("session/cancel", session_only(*sid)));
  } catch (const AppError& e) {
    write_error = e.text();
  }
  if (write_error) {
    log_line(p->tag, "session/cancel 写帧失败(" + *write_error + "),降级强杀");
    remove_process(task_id);
    end_interrupted_turn(*p, true, true);
    co_return;
  }
  if (!p->turn_in_flight) co_return;
  auto deadline = Clock::now() + interrupt_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (p->turn_in_flight && Clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!p->turn_in_flight) co_return;
  log_line(p->tag, "session/cancel 3s 未收尾,降级强杀(会话已落盘,下次发送自动复活)");
  remove_process(task_id);
  end_interrupted_turn(*p, true, true);
}

}  // namespace tw::acp
