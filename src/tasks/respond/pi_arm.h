// The Pi arm of the answers: the answer goes to the open extension UI prompt as one
// "extension_ui_response" line; the window's prompt is closed with `resolved`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"
#include "session/session.h"

namespace tw::respond {

enum class PiPromptKind { kPermission, kQuestion };

boost::asio::awaitable<void> answer_pi(dispatch::App& app, int64_t task_id, std::string request_id,
                                       PiPromptKind kind, nlohmann::json answer_line, session::DisplayEvent resolved);

// Only "confirmed" true allows: every other behaviour denies.
nlohmann::json pi_permission_answer(const std::string& request_id, bool allow);
nlohmann::json pi_question_answer(const std::string& request_id, const nlohmann::json& answers);
nlohmann::json pi_discuss_answer(const std::string& request_id, const nlohmann::json& selected);

}  // namespace tw::respond
