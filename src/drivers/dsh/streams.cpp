// The two event streams of a `dsh web` server (mux: every session's events; host: the
// server's own news) and the per-task handling of what they report: display events, turn
// ends, sub-agent routing, waiting approvals and questions with their time-out.
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/runtime.h"
#include "dispatch/state.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/dsh/dsh.h"
#include "drivers/dsh/json_access.h"
#include "platform/sockets.h"
#include "session/open_tool_cards.h"
#include "store/tasks.h"
#include "store/turn_notes.h"

namespace tw::dsh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ev = session::ev;
using namespace detail;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- Host events --------------------------------------------------------------------------

bool filter_dsh_host_event(DshWebInstance& instance, const Json& payload) {
  const std::string* type = str_ptr(field(payload, "type"));
  if (type == nullptr) return true;
  if (*type == "host/session-added") {
    const std::string* session = str_ptr(field(payload, "sessionId"));
    const std::string* parent = str_ptr(field(payload, "parentSessionId"));
    if (str_equals(field(payload, "origin"), "subagent") && session && parent && !session->empty() && !parent->empty()) {
      auto sessions = instance.sessions.copy();
      std::unique_lock lock(instance.sub_mu);
      instance.subagent_parents[*session] = *parent;
      if (auto it = sessions.find(*parent); it != sessions.end()) instance.subagent_tasks[*session] = it->second;
    }
    return true;
  }
  if (*type == "host/agent-error" || *type == "host/session-status") {
    // Only sub-agents' news is shown; a main session's state is the turn's business.
    std::shared_lock lock(instance.sub_mu);
    return instance.subagent_tasks.contains(text_of(&payload, "sessionId"));
  }
  return true;
}

namespace {

DisplayEvent lifecycle_event(std::string session_id, std::optional<std::string> agent_type, std::string status,
                             std::optional<std::string> error) {
  ev::DshSubAgentLifecycle e;
  e.agent_id = std::move(session_id);
  e.agent_type = std::move(agent_type);
  e.status = std::move(status);
  e.error = std::move(error);
  return e;
}

}  // namespace

DshTaskActions map_dsh_host_event(const std::map<std::string, int64_t>& routing, const Json& payload) {
  DshTaskActions out;
  const std::string* type = str_ptr(field(payload, "type"));
  if (type == nullptr) return out;
  auto task_of = [&](std::string_view key) -> std::optional<int64_t> {
    auto it = routing.find(text_of(&payload, key));
    if (it == routing.end()) return std::nullopt;
    return it->second;
  };
  const std::string session = text_of(&payload, "sessionId");
  if (*type == "host/agent-error") {
    if (auto task = task_of("sessionId")) {
      out.emplace_back(*task, act::Emit{lifecycle_event(session, std::nullopt, "failed", opt_text(&payload, "message"))});
    }
  } else if (*type == "host/session-status") {
    if (auto task = task_of("sessionId")) {
      const bool running = is_true(field(payload, "running"));
      out.emplace_back(*task, act::Emit{lifecycle_event(session, std::nullopt, running ? "started" : "completed",
                                                        std::nullopt)});
    }
  } else if (*type == "host/session-added" && str_equals(field(payload, "origin"), "subagent")) {
    if (auto task = task_of("parentSessionId")) {
      const Json* preset = field(payload, "agentPreset");
      if (preset == nullptr) preset = field(payload, "preset");
      std::optional<std::string> agent_type;
      if (const std::string* p = str_ptr(preset)) agent_type = *p;
      out.emplace_back(*task, act::Emit{lifecycle_event(session, std::move(agent_type), "created", std::nullopt)});
    }
  }
  return out;
}

// ---- Answers ----------------------------------------------------------------------------

namespace {

// The record is taken only when it is of the kind the answer is for: an answer of the
// wrong kind leaves the prompt waiting for the right one.
template <class Want>
Want take_of_kind(DshWebInstance& instance, const std::string& rpc_id) {
  std::lock_guard lock(instance.pending_mu);
  auto it = instance.pending.find(rpc_id);
  if (it == instance.pending.end()) throw AppError::invalid("dsh UI 请求已过期: " + rpc_id);
  const auto* record = std::get_if<Want>(&it->second);
  if (record == nullptr) throw AppError::invalid("dsh UI 请求类型不匹配: " + rpc_id);
  Want out = *record;
  instance.pending.erase(it);
  return out;
}

}  // namespace

DshApprovalPending take_dsh_approval_request(DshWebInstance& instance, const std::string& rpc_id) {
  return take_of_kind<DshApprovalPending>(instance, rpc_id);
}

DshQuestionPending take_dsh_question_request(DshWebInstance& instance, const std::string& rpc_id) {
  return take_of_kind<DshQuestionPending>(instance, rpc_id);
}

Json dsh_approval_answer(const DshApprovalPending& approval, std::string_view behavior) {
  // Only the exact allow texts allow; anything else the user sent is a refusal.
  const bool allow = behavior == "allow" || behavior == "allow_always";
  return Json{{"sessionId", approval.session_id},
              {"approvalId", approval.approval_id},
              {"outcome", allow ? "allowed-once" : "rejected"}};
}

Json dsh_answers_from_ui(const Json& questions, const Json& answers) {
  Json items = Json::array();
  if (questions.is_array()) {
    for (const auto& q : questions) items.push_back(dsh_question_answer(q, answers));
  } else if (answers.is_object()) {
    // nlohmann keeps members in key order, which is the order the entries go in.
    for (const auto& [key, value] : answers.items()) items.push_back(dsh_answer_entry(key, value, {}));
  }
  return items;
}

Json dsh_discuss_answers(const Json& questions, const std::string& clarification) {
  Json items = Json::array();
  if (!questions.is_array()) return items;
  for (const auto& q : questions) {
    std::string id;
    if (const std::string* s = str_ptr(field(q, "id"))) {
      id = *s;
    } else if (const std::string* t = str_ptr(field(q, "question"))) {
      id = *t;
    }
    items.push_back({{"id", id}, {"selected", Json::array()}, {"custom", clarification}});
  }
  return items;
}

// ---- Task actions -------------------------------------------------------------------------

void DshDriver::emit(int64_t task_id, DisplayEvent event) {
  if (services_.emitter != nullptr) services_.emitter->emit_task_event(std::to_string(task_id), std::move(event));
}

// The session's history holds no end of a turn: a note the chat showed at the end of one is
// kept with its user message, and a reloaded history shows it there. A failed write costs
// the note there, never the turn's end.
void DshDriver::keep_turn_note(DshWebInstance& instance, int64_t task_id, std::string text,
                               std::optional<std::string> level) {
  store::keep_turn_note(services_.store, task_id, instance.turn_ordinal_of(task_id),
                        std::move(text), std::move(level), "[dsh " + std::to_string(task_id) + "]");
}

void DshDriver::end_turn(const std::shared_ptr<DshWebInstance>& instance, int64_t task_id,
                         bool cancelled) {
  // A turn is ended once, however many end reports arrive for it.
  if (!instance->turn_flag(true, task_id)->exchange(false)) return;
  // The server ends no call a stop cut short: each card the turn left open, its
  // sub-agents' included, ends as interrupted, as the session's history reads it.
  if (cancelled && services_.emitter != nullptr)
    services_.emitter->end_stopped_cards(std::to_string(task_id));
  // Only the user's interrupt cancels a running turn (a stop ends it first), which the
  // chat notes when the turn's result arrives.
  if (cancelled) keep_turn_note(*instance, task_id, std::string(session::kInterruptedByUserText));
  const bool failed = instance->turn_flag(false, task_id)->exchange(false);
  const auto status = failed ? store::TaskStatus::kError : store::TaskStatus::kSuccess;
  auto refused = agent_io::write_final_status(services_.store, task_id, status);
  emit(task_id, ev::Result{failed});
  dispatch::App* app = services_.app;
  agent_io::settle_final_status(
      app ? app->io().get_executor() : boost::asio::any_io_executor(), services_.store,
      [app](int64_t t, store::TaskStatus s) {
        if (app) state::emit_task_status(app->events(), t, s);
      },
      task_id, status, refused, "[dsh " + std::to_string(task_id) + "]",
      [&](const std::string& note) { emit(task_id, ev::SystemNote{note, std::string("error")}); });
}

void DshDriver::resolve_open_prompts(const std::shared_ptr<DshWebInstance>& instance, int64_t task_id) {
  // Nobody answered them: they are shown as lapsed, not as refused.
  for (auto& [rpc_id, record] : instance->take_pending_of(task_id)) {
    emit(task_id, ev::InteractionResolved{rpc_id, std::nullopt, std::string("cancel")});
  }
}

void DshDriver::server_gone(const std::shared_ptr<DshWebInstance>& instance) {
  if (instance->gone_reported.exchange(true)) return;
  std::vector<int64_t> running;
  {
    std::lock_guard lock(instance->flags_mu);
    for (const auto& [task, flag] : instance->turn_running) {
      if (flag->load()) running.push_back(task);
    }
  }
  std::set<int64_t> tasks(running.begin(), running.end());
  for (const auto& [session, task] : instance->sessions_with_subagents()) tasks.insert(task);
  for (int64_t task : tasks) resolve_open_prompts(instance, task);
  for (int64_t task : running) {
    log_line("[dsh " + std::to_string(task) + "]", "server exited during the turn");
    // Its calls failed with it: each card the turn left open, its sub-agents' included,
    // ends so, as a reloaded history reads the turn the kept note ends.
    if (services_.emitter != nullptr) services_.emitter->end_crashed_cards(std::to_string(task));
    std::string note = "DeepSeek Harness 服务已退出，本轮已中止";
    store::keep_crash_note(services_.store, task, instance->turn_ordinal_of(task), note,
                           "[dsh " + std::to_string(task) + "]");
    emit(task, ev::SystemNote{std::move(note), std::string("error")});
    instance->turn_flag(false, task)->store(true);
    end_turn(instance, task);
  }
}

void DshDriver::handle_dsh_task_action(const std::shared_ptr<DshWebInstance>& instance, int64_t task_id,
                                       DshTaskAction action) {
  try {
    if (auto* e = std::get_if<act::Emit>(&action)) {
      if (auto* use = std::get_if<ev::ToolUse>(&e->event); use && (use->name == "subagent" || use->name == "subagent_fork")) {
        std::lock_guard lock(instance->pending_call_mu);
        instance->pending_subagent_call[task_id] = use->tool_use_id;
      }
      if (auto* life = std::get_if<ev::DshSubAgentLifecycle>(&e->event); life && life->status == "created") {
        if (!life->tool_use_id) {
          std::lock_guard lock(instance->pending_call_mu);
          if (auto it = instance->pending_subagent_call.find(task_id); it != instance->pending_subagent_call.end()) {
            life->tool_use_id = it->second;
          }
        }
        if (life->tool_use_id) {
          std::unique_lock lock(instance->sub_mu);
          instance->subagent_tool_calls[life->agent_id] = *life->tool_use_id;
        }
      } else if (life && !life->tool_use_id) {
        // Later state changes belong to the same call: without it the window, which files
        // them by call, would never show that the sub-agent ran, finished or failed.
        std::shared_lock lock(instance->sub_mu);
        if (auto it = instance->subagent_tool_calls.find(life->agent_id); it != instance->subagent_tool_calls.end()) {
          life->tool_use_id = it->second;
        }
      }
      emit(task_id, std::move(e->event));
    } else if (auto* end = std::get_if<act::EndTurn>(&action)) {
      end_turn(instance, task_id, end->cancelled);
    } else if (std::holds_alternative<act::MarkTurnFailed>(action)) {
      instance->turn_flag(false, task_id)->store(true);
    } else if (auto* open = std::get_if<act::OpenInteraction>(&action)) {
      {
        std::lock_guard lock(instance->pending_mu);
        instance->pending[open->rpc_id] = open->pending;
      }
      try {
        auto c = services_.store.lock();
        store::touch_task_activity(*c, task_id);
      } catch (const std::exception& err) {
        log_line("[dsh " + std::to_string(task_id) + "]", std::string("last activity not stored: ") + err.what());
      }
      emit(task_id, std::move(open->event));
      start_answer_timeout(instance, task_id, open->rpc_id, open->pending);
    } else if (auto* resolve = std::get_if<act::ResolveInteraction>(&action)) {
      std::optional<std::string> removed;
      {
        std::lock_guard lock(instance->pending_mu);
        std::optional<std::string> key;
        if (resolve->approval_id) {
          for (const auto& [rpc, record] : instance->pending) {
            const auto* a = std::get_if<DshApprovalPending>(&record);
            if (a != nullptr && a->approval_id == *resolve->approval_id) {
              key = rpc;
              break;
            }
          }
        } else {
          key = resolve->key;
        }
        if (key && instance->pending.erase(*key) > 0) removed = key;
      }
      if (removed) emit(task_id, ev::InteractionResolved{*removed, std::nullopt, std::string("cancel")});
    }
  } catch (const std::exception& e) {
    log_line("[dsh " + std::to_string(task_id) + "]", std::string("action failed: ") + e.what());
  }
}

namespace {

Json question_timeout_payload(const std::string& session_id) {
  return Json{{"sessionId", session_id}, {"answer", {{"answers", Json::array()}}}};
}

}  // namespace

void DshDriver::start_answer_timeout(std::shared_ptr<DshWebInstance> instance, int64_t task_id, std::string rpc_id,
                                     DshPendingInteraction pending) {
  auto self = shared_from_this();
  asio::co_spawn(
      services_.app->io(),
      [self, instance, task_id, rpc_id, pending]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, self->services_.answer_timeout);
        co_await timer.async_wait(asio::use_awaitable);
        // Whoever removes the record owns the ending: an answer or the server came first.
        auto record = instance->take_pending(rpc_id);
        if (!record) co_return;
        Json payload;
        std::string behavior, note;
        if (const auto* a = std::get_if<DshApprovalPending>(&*record)) {
          payload = dsh_approval_answer(*a, "deny");
          behavior = "deny";
          note = "DeepSeek Harness 权限请求等待超时，已自动拒绝";
        } else {
          payload = question_timeout_payload(std::get<DshQuestionPending>(*record).session_id);
          behavior = "cancel";
          note = "DeepSeek Harness 提问等待超时，已自动取消";
        }
        self->emit(task_id, ev::InteractionResolved{rpc_id, std::nullopt, behavior});
        self->emit(task_id, ev::SystemNote{note, std::string("error")});
        auto result = co_await dsh_post_client_response(instance->port, rpc_id, std::move(payload));
        if (result.error) log_line("[dsh]", "UI 超时安全应答失败: " + *result.error);
      },
      asio::detached);
}

// ---- Streams ------------------------------------------------------------------------------

namespace {

struct StreamState {
  std::atomic<bool> stopped{false};
  asio::cancellation_signal signal;
};

}  // namespace

void DshDriver::spawn_stream(const std::shared_ptr<DshWebInstance>& instance, bool mux) {
  auto strand = asio::make_strand(services_.app->io());
  auto state = std::make_shared<StreamState>();
  {
    std::lock_guard lock(instance->streams_mu);
    instance->stream_stops.push_back([strand, state] {
      state->stopped = true;
      asio::post(strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
    });
  }
  std::weak_ptr<DshDriver> weak = shared_from_this();
  std::weak_ptr<DshWebInstance> weak_instance = instance;
  const std::string name = mux ? "mux" : "host";
  const std::string target = mux ? "/api/events.mux" : "/api/events.host";
  const uint16_t port = instance->port;
  auto loop = [weak, weak_instance, state, name, target, port, mux]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto delay = kDshFirstReconnectDelay;
    bool counted = false;
    auto alive = [&] {
      auto inst = weak_instance.lock();
      return inst && !state->stopped && inst->child_alive();
    };
    while (alive()) {
      websocket::stream<beast::tcp_stream> ws(ex);
      asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
      boost::system::error_code hec = co_await platform::connect_one_cloexec(ws.next_layer(), endpoint);
      if (!hec) {
        auto [h] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), target, kTuple);
        hec = h;
      }
      if (hec) {
        if (state->stopped) co_return;
        log_line("[dsh]", name + " ws 连接失败，重连: " + hec.message());
      } else {
        delay = kDshFirstReconnectDelay;
        if (!counted) {
          counted = true;
          if (auto inst = weak_instance.lock()) inst->streams_connected.fetch_add(1);
        }
        ws.read_message_max(std::size_t{16} << 20);
        beast::flat_buffer buffer;
        while (true) {
          auto [rec, n] = co_await ws.async_read(buffer, kTuple);
          if (rec) {
            if (state->stopped) co_return;
            if (rec != websocket::error::closed && rec != beast::http::error::end_of_stream &&
                rec != asio::error::eof) {
              log_line("[dsh]", name + " ws 读错误，重连: " + rec.message());
            }
            break;
          }
          if (ws.got_text()) {
            auto request = read_server_request(beast::buffers_to_string(buffer.data()));
            auto driver = weak.lock();
            auto inst = weak_instance.lock();
            if (request && driver && inst) {
              DshTaskActions actions;
              if (mux) {
                actions = map_dsh_event(inst->routes(), request->rpc_id, *request->payload);
              } else if (filter_dsh_host_event(*inst, *request->payload)) {
                actions = map_dsh_host_event(inst->sessions_with_subagents(), *request->payload);
              }
              for (auto& [task, action] : actions) driver->handle_dsh_task_action(inst, task, std::move(action));
            }
          }
          buffer.consume(buffer.size());
        }
      }
      if (!alive()) break;
      std::chrono::milliseconds wait = delay;
      if (auto driver = weak.lock(); driver && driver->services().reconnect_wait) {
        wait = driver->services().reconnect_wait(delay);
      }
      asio::steady_timer timer(ex, wait);
      auto [tec] = co_await timer.async_wait(kTuple);
      if (tec || state->stopped) co_return;
      delay = next_dsh_reconnect_delay(delay);
    }
    // The server went without being asked to: nothing will ever end the turns it had.
    if (state->stopped) co_return;
    auto driver = weak.lock();
    auto inst = weak_instance.lock();
    if (driver && inst) driver->server_gone(inst);
  };
  asio::co_spawn(strand, std::move(loop), asio::bind_cancellation_slot(state->signal.slot(), asio::detached));
}

// ---- Providers and permissions --------------------------------------------------------------

namespace {

Json credentials_payload(const std::string& ref, const std::string& value) { return Json{{"ref", ref}, {"value", value}}; }
Json settings_payload(const std::string& slug, const Json& entry) {
  return Json{{"ns", "llm-pi-ai"},
              {"ops", Json::array({Json{{"op", "set"}, {"path", Json::array({"providers", slug})}, {"value", entry}}})}};
}
Json permission_payload(const std::string& session_id, const std::string& line) {
  return Json{{"args", {{"agentId", session_id}, {"line", line}, {"images", Json::array()}}}};
}

}  // namespace

asio::awaitable<std::string> DshDriver::push_dsh_provider(std::shared_ptr<DshWebInstance> instance,
                                                          store::ModelProvider provider) {
  const std::string slug = dsh_provider_slug(provider.id);
  const std::string ref = dsh_api_key_env(provider.id);
  // The provider is examined first: a key is handed to dsh only for a provider it can use.
  auto entry = dsh_provider_entry(provider);
  if (!entry) throw AppError::invalid("TarnWheel 供应商「" + provider.name + "」未启用或未配置 API Key/接口地址");
  auto cred = co_await dsh_rpc(instance->port, "credentials.set", credentials_payload(ref, dsh_trimmed_key(provider)));
  if (!cred.ok) log_line("[dsh]", "credentials.set " + ref + " 失败(继续): " + cred.error);
  auto set = co_await dsh_rpc(instance->port, "settings.mutate", settings_payload(slug, *entry));
  if (!set.ok) throw AppError::invalid("dsh 供应商注入失败(settings.mutate): " + set.error);
  co_return slug;
}

asio::awaitable<void> DshDriver::apply_dsh_permission(std::shared_ptr<DshWebInstance> instance, std::string session_id,
                                                      int64_t task_id, std::optional<std::string> preset) {
  const std::string mode = preset.value_or("danger-full-access");
  const std::string line = "/permission " + mode;
  auto reply = co_await dsh_rpc(instance->port, "commands/execute", permission_payload(session_id, line));
  if (!reply.ok) {
    log_line("[dsh " + std::to_string(task_id) + "]", line + " 执行失败: " + reply.error);
    emit(task_id, ev::SystemNote{"dsh 权限预设 " + mode + " 不可用: " + reply.error, std::string("error")});
  }
}

}  // namespace tw::dsh
