// Forking a dsh session at one of the user's messages (to a new task or in place), and a
// task's history read back from the server with its sub-agents' histories filed under
// their calls.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/dsh/dsh.h"
#include "drivers/dsh/json_access.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::dsh {

namespace asio = boost::asio;
using namespace detail;

namespace {

// The element's sequence number: its own `seq`, else its event's; none unless a
// non-negative integer.
std::optional<uint64_t> element_seq(const Json& element) {
  const Json* seq = field(element, "seq");
  if (seq == nullptr) seq = field(field(element, "event"), "seq");
  if (seq == nullptr) return std::nullopt;
  if (seq->is_number_unsigned()) return seq->get<uint64_t>();
  if (seq->is_number_integer() && seq->get<int64_t>() >= 0) return static_cast<uint64_t>(seq->get<int64_t>());
  return std::nullopt;
}

bool is_user_message(const Json& element) {
  const Json* event = field(element, "event");
  if (!str_equals(field(event, "type"), "user/message")) return false;
  const Json* data = field(event, "data");
  return data == nullptr || is_dsh_user_source(*data);
}

std::string ordinal_text(uint64_t n) { return std::to_string(n + 1); }

Json history_payload(const std::string& session_id, std::optional<uint64_t> before) {
  Json p = Json{{"sessionId", session_id}, {"maxMessages", kDshHistoryPageSize}};
  if (before) p["beforeSeq"] = *before;
  return p;
}
Json fork_payload(const std::string& session_id, uint64_t at) { return Json{{"sessionId", session_id}, {"atSeq", at}}; }

}  // namespace

std::optional<uint64_t> locate_dsh_user_message(const Json& events, uint64_t n) {
  if (!events.is_array()) return std::nullopt;
  uint64_t passed = 0;
  for (const auto& element : events) {
    if (!is_user_message(element)) continue;
    if (passed < n) {
      ++passed;
      continue;
    }
    // The target itself: without a usable seq there is nothing to fork at.
    return element_seq(element);
  }
  return std::nullopt;
}

DshHistoryStep next_dsh_history_step(const Json& events, bool has_more, std::optional<uint64_t> cursor) {
  if (!has_more || !events.is_array() || events.empty()) return {DshHistoryStep::kStart, 0};
  std::optional<uint64_t> smallest;
  for (const auto& element : events) {
    if (auto seq = element_seq(element); seq && (!smallest || *seq < *smallest)) smallest = seq;
  }
  if (!smallest) return {DshHistoryStep::kExhausted, 0};
  // A server that answers the same cursor again would have the walk repeat one page.
  if (cursor && *smallest >= *cursor) return {DshHistoryStep::kExhausted, 0};
  return {DshHistoryStep::kContinue, *smallest};
}

asio::awaitable<std::string> dsh_fork_session(DshRpcCall rpc, std::string session_id, uint64_t n) {
  // Pages come newest first. The user messages are counted from the start of the
  // conversation, so the walk goes back to the first page before it counts.
  std::vector<Json> pages;
  std::optional<uint64_t> cursor;
  bool reached_start = false;
  while (pages.size() < kDshMaxHistoryPages) {
    auto reply = co_await rpc("session.history", history_payload(session_id, cursor));
    if (!reply.ok) throw AppError::invalid(reply.error);
    const Json* events = array_ptr(field(*reply.value, "events"));
    Json page = events ? *events : Json::array();
    const bool has_more = is_true(field(*reply.value, "hasMore"));
    auto step = next_dsh_history_step(page, has_more, cursor);
    pages.push_back(std::move(page));
    if (step.kind == DshHistoryStep::kStart) {
      reached_start = true;
      break;
    }
    if (step.kind == DshHistoryStep::kExhausted) {
      throw AppError::invalid("无法定位第 " + ordinal_text(n) + " 条用户消息，可能历史已压缩");
    }
    cursor = step.before_seq;
  }
  if (!reached_start) {
    throw AppError::invalid("无法定位第 " + ordinal_text(n) + " 条用户消息：历史分页超过 " +
                            std::to_string(kDshMaxHistoryPages) + " 页上限");
  }
  Json conversation = Json::array();
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    for (auto& element : *it) conversation.push_back(std::move(element));
  }
  auto at = locate_dsh_user_message(conversation, n);
  if (!at) throw AppError::invalid("无法定位第 " + ordinal_text(n) + " 条用户消息，可能历史已压缩");
  auto forked = co_await rpc("session.fork", fork_payload(session_id, *at));
  if (!forked.ok) throw AppError::invalid(forked.error);
  const std::string* id = str_ptr(field(*forked.value, "sessionId"));
  if (id == nullptr) throw AppError::internal("dsh session.fork 响应缺 sessionId");
  co_return *id;
}

DshRpcCall instance_rpc(uint16_t port) {
  return [port](std::string method, Json payload) { return dsh_rpc(port, std::move(method), std::move(payload)); };
}

// ---- History --------------------------------------------------------------------------

namespace {

Json session_payload(const std::string& session_id) { return Json{{"sessionId", session_id}}; }
Json list_payload(const std::string& session_id) { return Json{{"parentSessionId", session_id}}; }
Json child_payload(const std::string& session_id, const std::string& child, const std::string& mode) {
  return Json{{"parentSessionId", session_id}, {"childSessionId", child}, {"mode", mode}};
}

std::vector<HistoryEntry> events_of(const Json& value, bool last_turn_may_run) {
  const Json* events = array_ptr(field(value, "events"));
  return events ? dsh_history_events(*events, last_turn_may_run) : std::vector<HistoryEntry>{};
}

}  // namespace

asio::awaitable<std::vector<HistoryEntry>> DshDriver::load_history(int64_t task_id, std::string session_id) {
  const std::string tag = "[dsh " + std::to_string(task_id) + "]";
  std::shared_ptr<DshWebInstance> instance;
  DshReply reply;
  std::string failure;
  // The task's own session: a turn it never ended was cut, but for the one it runs now.
  bool in_turn = false;
  try {
    instance = co_await ensure_dsh_web();
    bind_dsh_session_task(instance->sessions, session_id, task_id);
    in_turn = instance->turn_is_running(task_id);
    reply = co_await dsh_rpc(instance->port, "session.history", session_payload(session_id));
    if (!reply.ok) failure = reply.error;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log_line(tag, "历史拉取失败(降级空历史): " + failure);
    emit(task_id, session::ev::SystemNote{"DeepSeek Harness 历史加载失败: " + failure, std::string("error")});
    co_return std::vector<HistoryEntry>{};
  }
  auto entries = events_of(*reply.value, in_turn);

  // Sub-agents, in the order the server lists them, under the subagent calls in order.
  try {
    instance = co_await ensure_dsh_web();
  } catch (const std::exception&) {
    co_return entries;
  }
  auto listed = co_await dsh_rpc(instance->port, "subagent.list", list_payload(session_id));
  const Json* list = listed.ok ? array_ptr(field(*listed.value, "entries")) : nullptr;
  if (list == nullptr) co_return entries;
  const auto calls = dsh_subagent_call_ids(entries);
  size_t i = 0;
  for (const auto& child : *list) {
    const std::string* id = str_ptr(field(child, "id"));
    const std::string* mode = str_ptr(field(child, "mode"));
    if (!str_equals(field(child, "kind"), "child") || id == nullptr || mode == nullptr) continue;
    const size_t position = i++;
    if (position >= calls.size()) continue;
    auto history = co_await dsh_rpc(instance->port, "subagent.history", child_payload(session_id, *id, *mode));
    if (!history.ok) {
      log_line(tag, "子代理历史拉取失败(跳过): child=" + *id);
      continue;
    }
    auto rewritten = rewrite_dsh_child_history(events_of(*history.value, in_turn), calls[position]);
    entries.insert(entries.end(), std::make_move_iterator(rewritten.begin()), std::make_move_iterator(rewritten.end()));
  }
  co_return entries;
}

namespace {

std::shared_ptr<DshDriver> driver_or_refuse(dispatch::App& app, const char* command) {
  auto d = app.try_state<DshDriver>();
  if (!d) throw driver::family_unavailable(store::CliKind::kDsh, command);
  return d;
}

std::string required_session(state::AppState& st, int64_t task_id) {
  std::optional<std::string> session;
  {
    auto conn = st.db->lock();
    session = load_dsh_session_id(*conn, task_id);
  }
  if (!session) throw AppError::not_found("no dsh session for task " + std::to_string(task_id));
  return *session;
}

}  // namespace

asio::awaitable<store::Task> DshAgent::fork_to_new_session(dispatch::App& app, state::AppState& st,
                                                           store::Task source, uint32_t through) {
  auto d = driver_or_refuse(app, "fork_task_to_new_session");
  const std::string session = required_session(st, source.id);
  auto instance = co_await d->ensure_dsh_web();
  const std::string forked = co_await dsh_fork_session(instance_rpc(instance->port), session, through);
  store::Task created;
  {
    auto conn = st.db->lock();
    // The row, its settings and its session appear together or not at all.
    store::in_transaction(*conn, [&] {
      created = store::insert_task(*conn, source.workspace_id, source.title + "（分叉）", source.model, source.effort,
                                   source.permission_mode, store::CliKind::kDsh, std::nullopt, std::nullopt);
      save_dsh_session_id(*conn, created.id, forked);
      store::set_dsh_config(*conn, created.id, source.dsh_preset, source.dsh_model, source.dsh_permission);
    });
    created = store::get_task(*conn, created.id);
  }
  log_line("[fork-new]", "dsh task " + std::to_string(source.id) + " -> new task " + std::to_string(created.id) +
                             " session " + forked);
  co_return created;
}

asio::awaitable<void> DshAgent::fork_at_user_message(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                                     uint32_t n) {
  auto d = driver_or_refuse(app, "fork_session_at_user_message");
  const std::string session = required_session(st, task.task_id);
  auto instance = co_await d->ensure_dsh_web();
  const std::string forked = co_await dsh_fork_session(instance_rpc(instance->port), session, n);
  {
    auto conn = st.db->lock();
    save_dsh_session_id(*conn, task.task_id, forked);
  }
  log_line("[fork-inplace]", "dsh task " + std::to_string(task.task_id) + " repointed to session " + forked);
}

}  // namespace tw::dsh
