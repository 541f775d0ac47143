// The Pi answers: each goes to the open extension UI prompt as one
// "extension_ui_response" line; the window's prompt is closed with `resolved` once the
// line went out.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "drivers/driver/replies.h"
#include "drivers/pi/pi.h"

namespace tw::pi {

namespace {

boost::asio::awaitable<void> answer_pi(dispatch::App& app, int64_t task_id, std::string request_id, UiKind kind,
                                       Json answer_line, session::DisplayEvent resolved) {
  auto pi_driver = app.try_state<PiDriver>();
  if (!pi_driver) throw AppError::not_found("Pi RPC process not running");
  co_await pi_driver->pi_extension_ui_respond(task_id, request_id, kind, std::move(answer_line));
  if (auto em = app.try_state<session::TaskEventEmitter>())
    em->emit_task_event(std::to_string(task_id), std::move(resolved));
}

// "allow" and "allow_always", compared byte for byte; every other text denies.
bool is_allow_behavior(std::string_view behavior) { return behavior == "allow" || behavior == "allow_always"; }

}  // namespace

boost::asio::awaitable<void> PiAgent::answer_permission(dispatch::App& app, driver::TaskRef task,
                                                        driver::PermissionAnswer answer) {
  co_await answer_pi(app, task.task_id, answer.request_id, UiKind::kPermission,
                     pi_permission_answer(answer.request_id, is_allow_behavior(answer.behavior)),
                     driver::reply_with_value(answer.request_id, answer.behavior));
}

boost::asio::awaitable<void> PiAgent::answer_question(dispatch::App& app, driver::TaskRef task,
                                                      std::string request_id, Json, Json answers) {
  co_await answer_pi(app, task.task_id, request_id, UiKind::kQuestion, pi_question_answer(request_id, answers),
                     driver::reply_with_answers(request_id, answers));
}

boost::asio::awaitable<void> PiAgent::discuss_question(dispatch::App& app, driver::TaskRef task,
                                                       std::string request_id, Json, Json selected) {
  co_await answer_pi(app, task.task_id, request_id, UiKind::kQuestion, pi_discuss_answer(request_id, selected),
                     driver::reply_with_value(request_id, "discuss"));
}

}  // namespace tw::pi
