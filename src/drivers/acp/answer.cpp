// The answers of a task of a family built on ACP: the user's decision becomes one of the options
// the agent offered, sent as the JSON-RPC answer to its session/request_permission. ACP
// agents ask no questions.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"
#include "drivers/driver/replies.h"
#include "store/tasks.h"

namespace tw::acp {

namespace asio = boost::asio;

namespace {

// Every object whose text `request_id` equals the id leaves the list; other values stay.
void remove_pending_by_request_id(std::vector<Json>& list, std::string_view request_id) {
  std::erase_if(list, [&](const Json& v) {
    if (!v.is_object()) return false;
    auto it = v.find("request_id");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == request_id;
  });
}

}  // namespace

asio::awaitable<void> AcpAgent::answer_permission(dispatch::App& app, driver::TaskRef task,
                                                  driver::PermissionAnswer answer) {
  const int64_t task_id = task.task_id;
  const std::string& request_id = answer.request_id;
  auto id = parse_acp_request_id(request_id);
  if (!id) throw AppError::invalid(profile_->process_word + " 权限 request_id 非数字: " + request_id);
  auto agents = app.try_state<AcpDriver>();
  if (!agents || !agents->has_process(task_id)) throw AppError::internal(profile_->process_word + " 进程未启动");
  auto st = app.try_state<state::AppState>();
  // The turn goes on with the answer: running is told before the agent can end the turn.
  if (st && agents->permission_pending(task_id, *id)) {
    try {
      auto c = st->db->lock();
      store::set_task_status(*c, task_id, store::TaskStatus::kRunning);
    } catch (const std::exception& e) {
      log_line("[respond]", "task " + std::to_string(task_id) + ": running status not stored: " + e.what());
    }
    state::emit_task_status(app.events(), task_id, store::TaskStatus::kRunning);
  }
  const bool written = co_await agents->answer_permission(profile_, task_id, *id, answer.behavior, answer.option_id);
  // Answered already, timed out or never asked: nothing was sent, and the window is not
  // told of a resolution that did not happen.
  if (!written) throw AppError::invalid("权限请求已失效或已应答: " + request_id);
  {
    auto& held = agents->held_prompts();
    std::lock_guard l(held.mu);
    auto it = held.map.find(task_id);
    if (it != held.map.end()) remove_pending_by_request_id(it->second, request_id);
  }
  if (auto em = app.try_state<session::TaskEventEmitter>())
    em->emit_task_event(std::to_string(task_id), driver::reply_with_value(request_id, answer.behavior));
}

asio::awaitable<void> AcpAgent::answer_question(dispatch::App&, driver::TaskRef task, std::string, Json, Json) {
  throw driver::answer_unavailable(task.family);
  co_return;
}

asio::awaitable<void> AcpAgent::discuss_question(dispatch::App&, driver::TaskRef task, std::string, Json, Json) {
  throw driver::answer_unavailable(task.family);
  co_return;
}

}  // namespace tw::acp
