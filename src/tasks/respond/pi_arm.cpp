#include "tasks/respond/pi_arm.h"

#include "drivers/pi/pi.h"

namespace tw::respond {

using Json = nlohmann::json;

Json pi_permission_answer(const std::string& request_id, bool allow) {
  return Json{{"type", "extension_ui_response"}, {"id", request_id}, {"confirmed", allow}};
}
Json pi_question_answer(const std::string& request_id, const Json& answers) {
  return Json{{"type", "extension_ui_response"}, {"id", request_id}, {"value", Json{{"answers", answers}}.dump()}};
}
Json pi_discuss_answer(const std::string& request_id, const Json& selected) {
  return Json{{"type", "extension_ui_response"},
              {"id", request_id},
              {"value", Json{{"discuss", true}, {"selected", selected}}.dump()}};
}

boost::asio::awaitable<void> answer_pi(dispatch::App& app, int64_t task_id, std::string request_id,
                                       PiPromptKind kind, Json answer_line, session::DisplayEvent resolved) {
  auto driver = app.try_state<pi::PiDriver>();
  if (!driver) throw AppError::not_found("Pi RPC process not running");
  co_await driver->pi_extension_ui_respond(
      task_id, request_id, kind == PiPromptKind::kPermission ? pi::UiKind::kPermission : pi::UiKind::kQuestion,
      std::move(answer_line));
  if (auto em = app.try_state<session::TaskEventEmitter>())
    em->emit_task_event(std::to_string(task_id), std::move(resolved));
}

}  // namespace tw::respond
