// The answers to an agent's prompts: `respond_permission`, `answer_question`,
// `discuss_question` and their internal entries (remote bridge, group chats), the answer
// lines they write and the `interaction_resolved` event that closes a prompt everywhere.
// Answers fail closed: only the exact allow texts allow, and a prompt that is not pending
// is never answered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "session/session.h"

namespace tw::respond {

using Json = nlohmann::json;

// "allow" and "allow_always", compared byte for byte; every other text denies.
bool is_allow_behavior(std::string_view behavior);

// The control response that answers a Claude Code / Qoder permission prompt: an allow
// whose updatedInput is the tool's input for an allow behavior, else a deny carrying the
// user's message, or "用户拒绝" without one (an empty message stays empty).
Json claude_permission_response(std::string_view request_id, std::string_view behavior,
                                const std::optional<std::string>& message, const Json& input);

// The discuss text and the `interaction_resolved` builders every family's answers share.
using driver::discuss_clarify_text;
using driver::reply_cancel;
using driver::reply_with_answers;
using driver::reply_with_value;

// How long an answer may take to reach a Claude Code / Qoder process. An agent that stops
// reading its input would otherwise hold the answer, and the task, forever: when the time
// is up the process is ended, so the agent cannot act on an answer it never got; the
// prompt is closed (deny for a permission, cancel for a question), the task ends in
// error and the answer fails. Managed as state; without it the default applies.
struct RespondSettings {
  std::chrono::steady_clock::duration answer_write_timeout = std::chrono::seconds(10);
};

// The internal entries. Each succeeds, or fails with the AppError the caller reports.
boost::asio::awaitable<void> respond_permission_inner(dispatch::App& app, int64_t task_id, std::string request_id,
                                                      std::string behavior, std::optional<std::string> message,
                                                      std::optional<std::string> plan_next_mode,
                                                      std::optional<std::string> option_id);
boost::asio::awaitable<void> answer_question_inner(dispatch::App& app, int64_t task_id, std::string request_id,
                                                   Json questions, Json answers);
boost::asio::awaitable<void> discuss_question_inner(dispatch::App& app, int64_t task_id, std::string request_id,
                                                    Json questions, Json selected);

// Registers `respond_permission`, `answer_question` and `discuss_question`.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::respond
