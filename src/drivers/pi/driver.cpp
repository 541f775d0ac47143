// The live Pi processes: registry, launch and handshake, the RPC channel, the reader loop
// that turns output into chat events and turn outcomes, extension UI prompts, and every
// way a process ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/agent_io/within.h"
#include "drivers/pi/pi.h"
#include "session/open_tool_cards.h"
#include "store/turn_notes.h"

namespace tw::pi {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using store::TaskStatus;
using Outcome = std::variant<Json, std::string>;  // data, or an error text
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;
using Lock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct PiProcess {
  int64_t task_id = 0;
  uint64_t instance = 0;
  PiLaunchFingerprint fingerprint;
  std::mutex child_mu;
  std::unique_ptr<platform::ChildProcess> child;
  std::optional<asio::posix::stream_descriptor> in, out, err;
  // The last lines of standard error: a Pi that ends before its handshake says why there.
  std::shared_ptr<agent_io::StderrTail> stderr_tail = std::make_shared<agent_io::StderrTail>();
  std::unique_ptr<Lock> stdin_lock;
  std::mutex replies_mu;
  std::map<std::string, std::shared_ptr<Slot>> pending_replies;
  // The command type of each pending request, for Pi's id-less refusals.
  std::map<std::string, std::string> pending_types;
  uint64_t pending_seq = 0;
  std::map<std::string, uint64_t> pending_order;
  std::mutex ui_mu;
  std::map<std::string, UiKind> pending_ui;
  std::atomic<uint64_t> next_request_id{1};
  std::atomic<bool> turn_in_flight{false}, turn_failed{false}, replace_when_idle{false}, stopped{false},
      bridge_ready{false};
  std::mutex handshake_mu;
  std::shared_ptr<Slot> handshake_slot;
  std::optional<std::string> exit_reason;
  // The run's failed model call, until Pi retries it or the turn ends on it; the epoch
  // tells a waiting end that a retry or another end came first.
  std::mutex model_error_mu;
  std::optional<std::string> model_error;
  uint64_t model_error_epoch = 0;
  // The running turn's user message, as the window numbered it; none when the send named none.
  std::mutex ordinal_mu;
  std::optional<uint32_t> turn_ordinal;
  // The last note Pi's events showed, which a failed turn ends with.
  std::optional<std::string> last_note;

  bool busy() {
    if (turn_in_flight) return true;
    {
      std::lock_guard l(ui_mu);
      if (!pending_ui.empty()) return true;
    }
    std::lock_guard l(replies_mu);
    return !pending_replies.empty();
  }
};

namespace {

using agent_io::within;

asio::awaitable<Outcome> receive(std::shared_ptr<Slot> slot) {
  co_return co_await slot->async_receive(asio::use_awaitable);
}

std::string env_json(const std::vector<store::EnvVar>& vars) {
  Json a = Json::array();
  for (auto& v : vars) a.push_back({{"key", v.key}, {"value", v.value}});
  return a.dump();
}

Json command_of(const char* type) { return Json{{"type", type}}; }
Json cancel_answer(const std::string& id) {
  return Json{{"type", "extension_ui_response"}, {"id", id}, {"cancelled", true}};
}

}  // namespace

PiLaunchFingerprint pi_launch_fingerprint(const PiLaunchInputs& in, const std::string& program, uint64_t generation) {
  PiLaunchFingerprint f;
  f.cwd = in.cwd;
  f.program = program;
  f.permission_mode = std::string(permission_mode_name(in.permission_mode));
  f.env_json = env_json(in.env);
  if (in.provider) f.provider_id = in.provider->id;
  f.provider = in.provider;
  f.model = in.model;
  f.proxy_url = in.proxy_url;
  f.proxy_no_proxy = in.proxy_no_proxy;
  f.generation = generation;
  f.approve = in.approve;
  f.thinking = in.thinking;
  return f;
}

std::shared_ptr<PiDriver> PiDriver::create(PiServices s) { return std::shared_ptr<PiDriver>(new PiDriver(std::move(s))); }
PiDriver::PiDriver(PiServices s) : s_(std::move(s)) {}
PiDriver::~PiDriver() { stop_pi_processes_at_exit(); }

asio::any_io_executor PiDriver::ex_for_spawn() { return s_.app->io().get_executor(); }

std::shared_ptr<PiProcess> PiDriver::find(int64_t task_id) {
  std::lock_guard l(mu_);
  auto it = procs_.find(task_id);
  return it == procs_.end() ? nullptr : it->second;
}
bool PiDriver::has_process(int64_t task_id) { return find(task_id) != nullptr; }
bool PiDriver::turn_in_flight(int64_t task_id) {
  auto p = find(task_id);
  return p && p->turn_in_flight;
}
std::optional<pid_t> PiDriver::process_pid(int64_t task_id) {
  auto p = find(task_id);
  if (!p) return std::nullopt;
  std::lock_guard l(p->child_mu);
  return p->child ? std::optional<pid_t>(p->child->pid()) : std::nullopt;
}

void PiDriver::emit(int64_t task_id, DisplayEvent event) {
  if (s_.emitter) s_.emitter->emit_task_event(std::to_string(task_id), std::move(event));
}

// ---------------------------------------------------------------------------------------
// Ending processes

void PiDriver::drain_pending_ui(PiProcess& p) {
  std::map<std::string, UiKind> taken;
  {
    std::lock_guard l(p.ui_mu);
    taken.swap(p.pending_ui);
  }
  for (auto& [id, kind] : taken) emit(p.task_id, pi_ui_dismissal_event(id, kind));
}

void PiDriver::mark_stopped(const std::shared_ptr<PiProcess>& p) {
  p->stopped = true;
  p->bridge_ready = false;
  drain_pending_ui(*p);
  std::map<std::string, std::shared_ptr<Slot>> slots;
  {
    std::lock_guard l(p->replies_mu);
    slots.swap(p->pending_replies);
    p->pending_types.clear();
    p->pending_order.clear();
  }
  for (auto& [id, slot] : slots) slot->try_send(boost::system::error_code(), Outcome(std::string("Pi RPC process stopped")));
  std::lock_guard l(p->child_mu);
  if (p->child) p->child->kill_tree();
}

void PiDriver::reap(int64_t task_id, uint64_t instance) {
  std::shared_ptr<PiProcess> removed;
  {
    std::lock_guard l(mu_);
    auto it = procs_.find(task_id);
    if (it != procs_.end() && it->second->instance == instance) {
      removed = it->second;
      procs_.erase(it);
    }
  }
  if (removed) mark_stopped(removed);
}

asio::awaitable<void> PiDriver::stop_pi_process(int64_t task_id) {
  std::shared_ptr<PiProcess> removed;
  {
    std::lock_guard l(mu_);
    auto it = procs_.find(task_id);
    if (it != procs_.end()) {
      removed = it->second;
      procs_.erase(it);
    }
  }
  if (removed) mark_stopped(removed);
  co_return;
}

asio::awaitable<void> PiDriver::invalidate_pi_process(int64_t task_id) {
  std::shared_ptr<PiProcess> removed;
  {
    std::lock_guard l(mu_);
    auto it = procs_.find(task_id);
    if (it != procs_.end()) {
      if (it->second->busy()) {
        it->second->replace_when_idle = true;
      } else {
        removed = it->second;
        procs_.erase(it);
      }
    }
  }
  if (removed) mark_stopped(removed);
  co_return;
}

std::optional<PiLaunchFingerprint> PiDriver::process_fingerprint(int64_t task_id) {
  std::lock_guard l(mu_);
  auto it = procs_.find(task_id);
  if (it == procs_.end()) return std::nullopt;
  return it->second->fingerprint;
}

void PiDriver::stop_all_pi_processes() {
  ++generation_;
  std::vector<std::shared_ptr<PiProcess>> removed;
  {
    std::lock_guard l(mu_);
    for (auto it = procs_.begin(); it != procs_.end();) {
      if (it->second->busy()) {
        it->second->replace_when_idle = true;
        ++it;
      } else {
        removed.push_back(it->second);
        it = procs_.erase(it);
      }
    }
  }
  for (auto& p : removed) mark_stopped(p);
}

void PiDriver::stop_pi_processes_at_exit() {
  std::map<int64_t, std::shared_ptr<PiProcess>> all;
  {
    std::lock_guard l(mu_);
    all.swap(procs_);
  }
  for (auto& [id, p] : all) mark_stopped(p);
}

// ---------------------------------------------------------------------------------------
// Turn outcomes

void PiDriver::set_task_status(PiProcess& p, bool is_error) {
  drain_pending_ui(p);
  TaskStatus status = is_error ? TaskStatus::kError : TaskStatus::kSuccess;
  // The window learns how the turn ended whether or not the store took it.
  auto refused = agent_io::write_final_status(s_.store, p.task_id, status);
  emit(p.task_id, session::ev::Result{is_error});
  dispatch::App* app = s_.app;
  const int64_t task = p.task_id;
  agent_io::settle_final_status(
      app ? app->io().get_executor() : asio::any_io_executor(), s_.store,
      [app](int64_t t, TaskStatus s) {
        if (app) state::emit_task_status(app->events(), t, s);
      },
      task, status, refused, "[pi]",
      [&](const std::string& note) { emit(task, session::ev::SystemNote{note, std::string("error")}); });
}

// Pi's session file holds no end of a turn: a note the chat showed at the end of one is
// kept with its user message, and a reloaded history shows it there. A failed write costs
// the note there, never the turn's end.
void PiDriver::keep_turn_note(PiProcess& p, std::string text, std::optional<std::string> level) {
  std::optional<uint32_t> ordinal;
  {
    std::lock_guard l(p.ordinal_mu);
    ordinal = p.turn_ordinal;
  }
  store::keep_turn_note(s_.store, p.task_id, ordinal, std::move(text), std::move(level),
                        "[pi " + std::to_string(p.task_id) + "]");
}

bool PiDriver::pi_fail_running_turn(PiProcess& p, const std::string& message, bool crashed) {
  if (!p.turn_in_flight.exchange(false)) return false;
  p.turn_failed = false;
  if (crashed) {
    if (s_.emitter) s_.emitter->end_crashed_cards(std::to_string(p.task_id));
    std::optional<uint32_t> ordinal;
    {
      std::lock_guard l(p.ordinal_mu);
      ordinal = p.turn_ordinal;
    }
    store::keep_crash_note(s_.store, p.task_id, ordinal, message,
                           "[pi " + std::to_string(p.task_id) + "]");
  } else {
    keep_turn_note(p, message, std::string("error"));
  }
  emit(p.task_id, session::ev::SystemNote{message, std::string("error")});
  set_task_status(p, true);
  return true;
}

// ---------------------------------------------------------------------------------------
// The RPC channel

asio::awaitable<void> PiDriver::write_line(PiProcess& p, const Json& command) {
  std::string line = pi_rpc_line(command);
  co_await p.stdin_lock->async_send(boost::system::error_code(), asio::use_awaitable);
  boost::system::error_code ec;
  if (!p.in) {
    ec = asio::error::bad_descriptor;
  } else {
    co_await asio::async_write(*p.in, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  }
  p.stdin_lock->try_receive([](boost::system::error_code) {});
  if (ec) throw AppError::io("写入 Pi RPC stdin 失败: " + ec.message());
}

asio::awaitable<Json> PiDriver::pi_rpc_request(int64_t task_id, Json command, bool reap_on_failure) {
  auto p = find(task_id);
  if (!p) throw AppError::not_found("Pi RPC process not running");
  std::string id = "tw-" + std::to_string(p->next_request_id.fetch_add(1));
  command["id"] = id;
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>(ex, 1);
  {
    std::lock_guard l(p->replies_mu);
    p->pending_replies[id] = slot;
    p->pending_types[id] = command.value("type", "");
    p->pending_order[id] = ++p->pending_seq;
  }
  // An idle process that fails a command is broken; a busy one may only be slow.
  const bool reap_rule = reap_on_failure || !p->turn_in_flight;
  const uint64_t instance = p->instance;
  auto forget = [&] {
    std::lock_guard l(p->replies_mu);
    p->pending_replies.erase(id);
    p->pending_types.erase(id);
    p->pending_order.erase(id);
  };
  std::optional<std::string> write_error;
  try {
    auto wrote = co_await within(
        [](PiDriver* self, std::shared_ptr<PiProcess> p, Json c) -> asio::awaitable<bool> {
          co_await self->write_line(*p, c);
          co_return true;
        }(this, p, command),
        s_.write_timeout);
    if (!wrote) write_error = "Pi RPC request write timed out";
  } catch (const AppError& e) {
    write_error = e.text();
  }
  if (write_error) {
    forget();
    if (reap_rule) reap(task_id, instance);
    if (*write_error == "Pi RPC request write timed out") throw AppError::internal(*write_error);
    throw AppError::io(*write_error);
  }
  std::optional<Outcome> got;
  try {
    got = co_await within(receive(slot), s_.reply_timeout);
  } catch (const boost::system::system_error&) {
    if (reap_rule) reap(task_id, instance);
    throw AppError::internal("Pi RPC response channel closed");
  }
  if (!got) {
    forget();
    if (reap_rule) reap(task_id, instance);
    throw AppError::internal("Pi RPC request timed out");
  }
  if (auto* err = std::get_if<std::string>(&*got)) throw AppError::invalid(*err);
  co_return std::get<Json>(std::move(*got));
}

asio::awaitable<void> PiDriver::send_prompt(int64_t task_id, Json prompt,
                                            std::optional<uint32_t> user_ordinal) {
  auto p = find(task_id);
  if (!p) {
    emit(task_id, session::ev::SystemNote{"Pi RPC 在发送前断开；下次发送将从已保存会话恢复", std::string("error")});
    PiProcess ghost;
    ghost.task_id = task_id;
    set_task_status(ghost, true);
    throw AppError::internal("Pi RPC process not running");
  }
  if (p->turn_in_flight.exchange(true)) throw AppError::invalid("Pi 当前仍有一轮在运行");
  p->turn_failed = false;
  {
    std::lock_guard l(p->ordinal_mu);
    p->turn_ordinal = user_ordinal;
  }
  {
    std::lock_guard l(p->model_error_mu);
    p->model_error.reset();
    ++p->model_error_epoch;
  }
  try {
    co_await pi_rpc_request(task_id, std::move(prompt), true);
  } catch (const AppError& e) {
    pi_fail_running_turn(*p, std::string("Pi RPC 请求失败；下次发送将从已保存会话恢复: ") + e.text());
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// Extension UI prompts

asio::awaitable<void> PiDriver::pi_extension_ui_respond(int64_t task_id, std::string request_id, UiKind kind,
                                                        Json answer) {
  auto p = find(task_id);
  if (!p) throw AppError::not_found("Pi RPC process not running");
  bool ok = false;
  {
    std::lock_guard l(p->ui_mu);
    auto it = p->pending_ui.find(request_id);
    if (it != p->pending_ui.end()) {
      ok = it->second == kind;
      p->pending_ui.erase(it);
    }
  }
  if (!ok) throw AppError::invalid("Pi UI request 已过期或类型不匹配: " + request_id);
  if (auto failure = co_await write_answer(p, answer)) {
    // Pi waits for this answer forever: the turn cannot go on, so end it and the process.
    pi_fail_running_turn(*p, "Pi UI 回复写入失败: " + *failure);
    reap(task_id, p->instance);
    throw AppError::io("Pi UI 回复写入失败: " + *failure);
  }
}

asio::awaitable<std::optional<std::string>> PiDriver::write_answer(std::shared_ptr<PiProcess> p, Json answer) {
  // A Pi that stops reading would hold the answer, and whoever gave it, for ever.
  try {
    auto wrote = co_await within(
        [](PiDriver* self, std::shared_ptr<PiProcess> p, Json line) -> asio::awaitable<bool> {
          co_await self->write_line(*p, line);
          co_return true;
        }(this, p, std::move(answer)),
        s_.write_timeout);
    if (!wrote) co_return std::string("写入超时");
  } catch (const AppError& e) {
    co_return e.text();
  }
  co_return std::nullopt;
}

asio::awaitable<void> PiDriver::ui_timeout(std::shared_ptr<PiProcess> p, std::string request_id, UiKind kind) {
  if (s_.ui_wait) {
    co_await s_.ui_wait(s_.ui_timeout);
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, s_.ui_timeout);
    co_await timer.async_wait(asio::use_awaitable);
  }
  {
    std::lock_guard l(p->ui_mu);
    auto it = p->pending_ui.find(request_id);
    if (it == p->pending_ui.end()) co_return;
    p->pending_ui.erase(it);
  }
  emit(p->task_id, pi_ui_dismissal_event(request_id, kind));
  if (auto failure = co_await write_answer(p, pi_automatic_ui_answer(request_id, kind))) {
    pi_fail_running_turn(*p, "Pi UI 回复写入失败: " + *failure);
    reap(p->task_id, p->instance);
  }
}

// ---------------------------------------------------------------------------------------
// The reader loop

void PiDriver::settled(const std::shared_ptr<PiProcess>& p) {
  if (p->turn_in_flight.exchange(false)) set_task_status(*p, p->turn_failed.exchange(false));
  if (p->replace_when_idle) {
    auto self = shared_from_this();
    int64_t task = p->task_id;
    uint64_t instance = p->instance;
    asio::post(ex_for_spawn(), [self, task, instance] {
      std::shared_ptr<PiProcess> removed;
      {
        std::lock_guard l(self->mu_);
        auto e = self->procs_.find(task);
        if (e == self->procs_.end() || e->second->instance != instance) return;
        if (e->second->replace_when_idle.exchange(false)) {
          removed = e->second;
          self->procs_.erase(e);
        }
      }
      if (removed) self->mark_stopped(removed);
    });
  }
}

void PiDriver::end_in_model_error(const std::shared_ptr<PiProcess>& p, const std::string& message) {
  if (!p->turn_in_flight) return;
  p->turn_failed = true;
  // Pi's session file keeps a failed call without its error: the note is kept with the turn.
  keep_turn_note(*p, message, std::string("error"));
  emit(p->task_id, session::ev::SystemNote{message, std::string("error")});
  settled(p);
}

void PiDriver::carry_out(const std::shared_ptr<PiProcess>& p, PiInbound item) {
  std::visit(
      [&](auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, in::Display>) {
          if (const auto* note = std::get_if<session::ev::SystemNote>(&it.event)) {
            std::lock_guard l(p->ordinal_mu);
            p->last_note = note->text;
          }
          emit(p->task_id, std::move(it.event));
        } else if constexpr (std::is_same_v<T, in::Settled>) {
          std::optional<uint64_t> wait_for_retry;
          {
            std::lock_guard l(p->model_error_mu);
            if (p->model_error && p->turn_in_flight) wait_for_retry = ++p->model_error_epoch;
          }
          if (!wait_for_retry) {
            settled(p);
            return;
          }
          auto self = shared_from_this();
          asio::co_spawn(
              ex_for_spawn(),
              [self, p, epoch = *wait_for_retry, grace = s_.retry_grace]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, grace);
                co_await timer.async_wait(asio::use_awaitable);
                std::optional<std::string> message;
                {
                  std::lock_guard l(p->model_error_mu);
                  if (p->model_error_epoch != epoch) co_return;
                  message.swap(p->model_error);
                }
                if (message) self->end_in_model_error(p, *message);
              },
              asio::detached);
        } else if constexpr (std::is_same_v<T, in::ModelFailed>) {
          std::lock_guard l(p->model_error_mu);
          p->model_error = it.message;
        } else if constexpr (std::is_same_v<T, in::Retrying>) {
          {
            std::lock_guard l(p->model_error_mu);
            p->model_error.reset();
            ++p->model_error_epoch;
          }
          p->turn_failed = false;
          emit(p->task_id, std::move(it.note));
        } else if constexpr (std::is_same_v<T, in::GaveUp>) {
          {
            std::lock_guard l(p->model_error_mu);
            p->model_error.reset();
            ++p->model_error_epoch;
          }
          end_in_model_error(p, it.message);
        } else if constexpr (std::is_same_v<T, in::TurnFailed>) {
          p->turn_failed = true;
          // The failure's own note (an abort's among them) came just before it.
          std::optional<std::string> note;
          {
            std::lock_guard l(p->ordinal_mu);
            note = p->last_note;
          }
          if (note) keep_turn_note(*p, std::move(*note), std::string("error"));
        } else if constexpr (std::is_same_v<T, in::Response>) {
          std::shared_ptr<Slot> slot;
          {
            std::lock_guard l(p->replies_mu);
            std::string id = it.id;
            if (id.empty()) {
              // The oldest pending request of the refused type.
              uint64_t best = 0;
              for (auto& [rid, type] : p->pending_types) {
                if (type != it.command) continue;
                uint64_t order = p->pending_order[rid];
                if (id.empty() || order < best) id = rid, best = order;
              }
            }
            auto e = p->pending_replies.find(id);
            if (e == p->pending_replies.end()) return;
            slot = e->second;
            p->pending_replies.erase(e);
            p->pending_types.erase(id);
            p->pending_order.erase(id);
          }
          slot->try_send(boost::system::error_code(),
                         it.success ? Outcome(std::move(*it.data)) : Outcome(it.error));
        } else if constexpr (std::is_same_v<T, in::BridgeHandshake>) {
          auto refusal = check_pi_bridge_handshake(it.report);
          if (!refusal) p->bridge_ready = true;
          std::shared_ptr<Slot> slot;
          {
            std::lock_guard l(p->handshake_mu);
            slot.swap(p->handshake_slot);
          }
          if (slot)
            slot->try_send(boost::system::error_code(), refusal ? Outcome(*refusal) : Outcome(Json(true)));
        } else if constexpr (std::is_same_v<T, in::UiPrompt>) {
          UiKind kind = it.is_question ? UiKind::kQuestion : UiKind::kPermission;
          {
            std::lock_guard l(p->ui_mu);
            p->pending_ui[it.request_id] = kind;
          }
          try {
            auto c = s_.store.lock();
            store::touch_task_activity(*c, p->task_id);
          } catch (const std::exception& e) {
            log_line("[pi " + std::to_string(p->task_id) + "]", std::string("last activity not stored: ") + e.what());
          }
          emit(p->task_id, std::move(it.event));
          asio::co_spawn(ex_for_spawn(), ui_timeout(p, it.request_id, kind), asio::detached);
        } else if constexpr (std::is_same_v<T, in::UiUnsupported>) {
          Json cancel = cancel_answer(it.request_id);
          auto self = shared_from_this();
          asio::co_spawn(
              ex_for_spawn(),
              [self, p, cancel]() -> asio::awaitable<void> {
                try {
                  co_await self->write_line(*p, cancel);
                } catch (const std::exception& e) {
                  log_line("[pi " + std::to_string(p->task_id) + "]", std::string("answer not written: ") + e.what());
                }
              },
              asio::detached);
          emit(p->task_id,
               session::ev::SystemNote{"Pi Extension 请求了 TarnWhel 尚未支持的 UI 方法: " + it.method, std::string("error")});
        }
      },
      item);
}

asio::awaitable<void> PiDriver::reader_loop(std::shared_ptr<PiProcess> p) {
  PiLineDecoder decoder;
  std::vector<char> buf(32 * 1024);
  std::optional<std::string> reason;
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await p->out->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (!ec && n == 0)) break;
    if (ec) {
      reason = "读取 Pi RPC stdout 失败: " + ec.message();
      break;
    }
    std::vector<PiLine> lines;
    try {
      lines = decoder.push(std::string_view(buf.data(), n));
    } catch (const AppError& e) {
      reason = e.text();
      break;
    }
    for (auto& line : lines) {
      if (auto* bad = std::get_if<PiLineError>(&line)) {
        log_line("[pi " + std::to_string(p->task_id) + "]",
                 "invalid JSONL (" + bad->error + "): " + bad->line.substr(0, 500));
        continue;
      }
      for (auto& item : map_pi_event(std::get<Json>(line))) carry_out(p, std::move(item));
    }
  }
  // A child we no longer read cannot be left running: it would block on a full pipe
  // or go on working unseen.
  if (reason) {
    std::lock_guard l(p->child_mu);
    if (p->child) p->child->kill_tree();
  }
  std::shared_ptr<Slot> hs;
  {
    std::lock_guard l(p->handshake_mu);
    hs.swap(p->handshake_slot);
  }
  if (hs) {
    // g++ 12 miscompiles a co_await inside a conditional expression: kept as statements.
    std::string why;
    if (reason) why = *reason;
    else why = co_await agent_io::with_stderr_tail("Pi RPC 在 Bridge 握手前退出", p->stderr_tail);
    hs->try_send(boost::system::error_code(), Outcome(why));
  }
  std::map<std::string, std::shared_ptr<Slot>> slots;
  {
    std::lock_guard l(p->replies_mu);
    slots.swap(p->pending_replies);
    p->pending_types.clear();
    p->pending_order.clear();
  }
  for (auto& [id, slot] : slots) slot->try_send(boost::system::error_code(), Outcome(std::string("Pi RPC process exited")));
  p->bridge_ready = false;
  if (!p->stopped) {
    if (!pi_fail_running_turn(*p, reason.value_or("Pi RPC 进程意外退出"), true))
      drain_pending_ui(*p);
  }
  {
    std::lock_guard l(mu_);
    auto it = procs_.find(p->task_id);
    if (it != procs_.end() && it->second->instance == p->instance) procs_.erase(it);
  }
  {
    std::lock_guard l(p->child_mu);
    if (p->child && !p->stopped) p->child->try_wait();
  }
}

asio::awaitable<void> PiDriver::stderr_drain(std::shared_ptr<PiProcess> p) {
  std::vector<char> buf(8192);
  std::string pending;
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await p->err->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    p->stderr_tail->feed(std::string_view(buf.data(), n));
    pending.append(buf.data(), n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      log_line("[pi " + std::to_string(p->task_id) + "]", "stderr: " + pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    if (pending.size() > 65536) pending.clear();
  }
  p->stderr_tail->close();
}

// ---------------------------------------------------------------------------------------
// Launch

asio::awaitable<void> PiDriver::spawn_pi_process(int64_t task_id, PiLaunchInputs inputs) {
  // Launches of one task run one after another, so the second sees the first's process.
  std::shared_ptr<Lock> lock;
  auto ex = ex_for_spawn();
  {
    std::lock_guard l(mu_);
    auto& slot = launch_locks_[task_id];
    if (!slot) slot = std::make_shared<Lock>(ex, 1);
    lock = std::static_pointer_cast<Lock>(slot);
  }
  co_await lock->async_send(boost::system::error_code(), asio::use_awaitable);
  std::exception_ptr failure;
  try {
    co_await launch(task_id, std::move(inputs));
  } catch (...) {
    failure = std::current_exception();
  }
  lock->try_receive([](boost::system::error_code) {});
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> PiDriver::launch(int64_t task_id, PiLaunchInputs inputs) {
  if (inputs.provider.has_value() != inputs.model.has_value())
    throw AppError::invalid("Pi provider 与 model 必须同时设置或同时清空");
  std::string program = s_.find_program ? s_.find_program() : std::string("pi");
  auto fp = pi_launch_fingerprint(inputs, program, generation_.load());

  std::shared_ptr<PiProcess> old;
  {
    std::lock_guard l(mu_);
    auto it = procs_.find(task_id);
    if (it != procs_.end()) {
      auto& e = it->second;
      const agent_io::Relaunch verdict = agent_io::relaunch_verdict(*e, fp);
      if (verdict == agent_io::Relaunch::kReuse) co_return;
      if (verdict == agent_io::Relaunch::kChanged && e->busy()) {
        e->replace_when_idle = true;
        co_return;
      }
      old = e;
      procs_.erase(it);
    }
  }
  if (old) mark_stopped(old);

  std::string bridge;
  try {
    bridge = s_.bridge_path ? s_.bridge_path() : std::string();
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("TarnWhel Managed Bridge 未就绪，已阻止 Pi 执行: ") + e.what());
  }

  platform::SpawnOptions o;
  o.program = program;
  o.args = {"--mode", "rpc"};
  if (!bridge.empty()) {
    o.args.push_back("-e");
    o.args.push_back(bridge);
  }
  // The approve flag stays part of the fingerprint but is not passed: the pinned Pi
  // (0.73.1) refuses "--approve" and "--no-approve" as unknown options and exits, and
  // permissions are the bridge's business anyway.
  // The model and level go on the command line: Pi writes every "set_model" and
  // "set_thinking_level" into the user's own settings.json as their new defaults, and
  // takes them from the command line for this run only.
  if (inputs.provider && inputs.model) {
    o.args.insert(o.args.end(), {"--provider", inputs.provider->id, "--model", *inputs.model});
  }
  if (inputs.thinking) {
    o.args.push_back("--thinking");
    o.args.push_back(std::string(thinking_level_name(*inputs.thinking)));
  }
  if (inputs.session_file) {
    o.args.push_back("--session");
    o.args.push_back(*inputs.session_file);
  }
  o.cwd = inputs.cwd;
  o.in = o.out = o.err = platform::Stdio::kPipe;
  o.guard = s_.guard;
  o.env = s_.base_env ? s_.base_env() : platform::Environment::current();
  for (auto& v : inputs.env) o.env.set(v.key, v.value);
  const agent_io::ProxyEnv proxy{inputs.proxy_url, inputs.proxy_no_proxy};
  agent_io::apply_proxy_env(o.env, proxy);
  o.env.set("PI_SKIP_VERSION_CHECK", "1");
  o.env.set("PI_OFFLINE", "1");
  o.env.set("TARNWHEL_PI_PERMISSION_MODE", std::string(permission_mode_name(inputs.permission_mode)));
  if (inputs.provider) {
    o.env.set("TARNWHEL_PI_PROVIDER_JSON", inputs.provider->registration_json);
    o.env.set("TARNWHEL_PI_PROVIDER_API_KEY", inputs.provider->api_key);
    bool anthropic = inputs.provider->api_kind == "anthropic-messages";
    o.env.set(anthropic ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY", inputs.provider->api_key);
    o.env.set(anthropic ? "ANTHROPIC_BASE_URL" : "OPENAI_BASE_URL", inputs.provider->base_url);
    if (s_.merge_models_json) {
      try {
        s_.merge_models_json(*inputs.provider);
      } catch (const std::exception& e) {
        log_line("[pi]", std::string("写入 models.json 失败(不影响主进程): ") + e.what());
      }
    }
  }

  auto ex = ex_for_spawn();
  auto p = std::make_shared<PiProcess>();
  p->task_id = task_id;
  p->fingerprint = fp;
  try {
    p->child = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(o, ex_for_spawn()));
  } catch (const AppError& e) {
    std::string msg = e.text();
    // The platform's text starts "spawn <program>: "; keep only the system's reason.
    auto colon = msg.find(": ");
    throw AppError::io("启动 Pi RPC 失败 (" + program + "): " + (colon == std::string::npos ? msg : msg.substr(colon + 2)));
  }
  if (!p->child->stdin_pipe) throw AppError::internal("Pi RPC stdin 不可用");
  if (!p->child->stdout_pipe) throw AppError::internal("Pi RPC stdout 不可用");
  if (!p->child->stderr_pipe) throw AppError::internal("Pi RPC stderr 不可用");
  p->in.emplace(std::move(*p->child->stdin_pipe));
  p->out.emplace(std::move(*p->child->stdout_pipe));
  p->err.emplace(std::move(*p->child->stderr_pipe));
  p->stdin_lock = std::make_unique<Lock>(ex, 1);
  p->instance = ++instances_;
  auto hs = std::make_shared<Slot>(ex, 1);
  p->handshake_slot = hs;
  auto self = shared_from_this();
  asio::co_spawn(ex, stderr_drain(p), asio::detached);
  asio::co_spawn(ex, [self, p]() -> asio::awaitable<void> { co_await self->reader_loop(p); }, asio::detached);

  std::optional<std::string> refusal;
  try {
    auto got = co_await within(receive(hs), s_.handshake_timeout);
    if (!got)
      refusal = "Pi Bridge 8 秒内未完成握手";
    else if (auto* err = std::get_if<std::string>(&*got))
      refusal = *err;
  } catch (const boost::system::system_error&) {
    refusal = "Pi Bridge 握手通道关闭";
  }
  if (refusal) {
    p->bridge_ready = false;
    p->stopped = true;
    {
      std::lock_guard l(p->child_mu);
      p->child->kill_tree();
    }
    throw AppError::internal("TarnWhel Managed Bridge 未就绪，已阻止 Pi 执行: " + *refusal);
  }
  {
    std::lock_guard l(mu_);
    procs_[task_id] = p;
  }
  try {
    Json state = co_await pi_rpc_request(task_id, command_of("get_state"), false);
    if (state.is_object() && state.contains("sessionFile") && state["sessionFile"].is_string() &&
        !state["sessionFile"].get<std::string>().empty() && s_.session_file_started)
      s_.session_file_started(task_id, state["sessionFile"].get<std::string>());
  } catch (const AppError& e) {
    reap(task_id, p->instance);
    throw AppError::internal(std::string("Pi RPC 握手后状态查询失败，已回收进程: ") + e.text());
  }
}

// ---------------------------------------------------------------------------------------
// Interrupt

asio::awaitable<void> PiDriver::interrupt(int64_t task_id) {
  auto p = find(task_id);
  if (!p) co_return;
  // The chat notes the user's interrupt when the turn's result arrives, however it ends:
  // after the turn's own notes.
  const bool ran = p->turn_in_flight;
  auto keep_note = [&] {
    if (ran) keep_turn_note(*p, std::string(session::kInterruptedByUserText));
  };
  bool written = true;
  try {
    co_await write_line(*p, command_of("abort"));
  } catch (const AppError&) {
    written = false;
  }
  if (!written) {
    co_await stop_pi_process(task_id);
    keep_note();
    co_return;
  }
  auto deadline = std::chrono::steady_clock::now() + s_.interrupt_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (p->turn_in_flight && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (p->turn_in_flight) {
    std::shared_ptr<PiProcess> removed;
    {
      std::lock_guard l(mu_);
      auto it = procs_.find(task_id);
      if (it != procs_.end() && it->second == p) {
        removed = p;
        procs_.erase(it);
      }
    }
    if (removed) mark_stopped(removed);
    // The turn ends here: the process that ran it is gone.
    if (p->turn_in_flight.exchange(false)) set_task_status(*p, true);
  }
  keep_note();
}

}  // namespace tw::pi
