// The ACP arm of the answers (Kimi Code, Hermes): the user's decision becomes one of the
// options the agent offered, sent as the JSON-RPC answer to its session/request_permission.
#include "tasks/respond/acp_arm.h"

#include "dispatch/state.h"
#include "drivers/acp/acp.h"
#include "tasks/respond/respond.h"

namespace tw::respond {

using Json = nlohmann::json;

void remove_pending_by_request_id(std::vector<Json>& list, std::string_view request_id) {
  std::erase_if(list, [&](const Json& v) {
    if (!v.is_object()) return false;
    auto it = v.find("request_id");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == request_id;
  });
}

boost::asio::awaitable<void> answer_acp_permission(dispatch::App& app, int64_t task_id, std::string request_id,
                                                   std::string behavior, std::optional<std::string> option_id) {
  auto id = acp::parse_acp_request_id(request_id);
  if (!id) throw AppError::invalid("kimi 权限 request_id 非数字: " + request_id);
  auto driver = app.try_state<acp::AcpDriver>();
  if (!driver || !driver->has_process(task_id)) throw AppError::internal("kimi 进程未启动");
  auto st = app.try_state<state::AppState>();
  // The turn goes on with the answer: running is told before the agent can end the turn.
  if (st && driver->permission_pending(task_id, *id)) {
    try {
      auto c = st->db->lock();
      store::set_task_status(*c, task_id, store::TaskStatus::kRunning);
    } catch (const std::exception&) {
    }
    state::emit_task_status(app.events(), task_id, store::TaskStatus::kRunning);
  }
  const bool written = co_await driver->answer_permission(task_id, *id, behavior, option_id);
  if (written && st) {
    std::lock_guard l(st->acp_pending_permissions.mu);
    auto it = st->acp_pending_permissions.map.find(task_id);
    if (it != st->acp_pending_permissions.map.end()) remove_pending_by_request_id(it->second, request_id);
  }
  if (auto em = app.try_state<session::TaskEventEmitter>())
    em->emit_task_event(std::to_string(task_id), reply_with_value(request_id, behavior));
}

}  // namespace tw::respond
