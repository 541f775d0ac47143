// The answers to an agent's prompts: `respond_permission`, `answer_question`,
// `discuss_question` and their internal entries (remote bridge, group chats), the answer
// lines they write and the `interaction_resolved` event that closes a prompt everywhere.
// Answers fail closed: only the exact allow texts allow, and a prompt that is not pending
// is never answered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "drivers/driver/replies.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::respond {

using Json = nlohmann::json;

// "allow" and "allow_always", compared byte for byte; every other text denies.
bool is_allow_behavior(std::string_view behavior);

// The discuss text and the `interaction_resolved` builders every family's answers share.
using driver::discuss_clarify_text;
using driver::reply_cancel;
using driver::reply_with_answers;
using driver::reply_with_value;

// The internal entries. Each succeeds, or fails with the AppError the caller reports.
boost::asio::awaitable<void> respond_permission_inner(dispatch::App& app, int64_t task_id, std::string request_id,
                                                      std::string behavior, std::optional<std::string> message,
                                                      std::optional<std::string> plan_next_mode,
                                                      std::optional<std::string> option_id);
boost::asio::awaitable<void> answer_question_inner(dispatch::App& app, int64_t task_id, std::string request_id,
                                                   Json questions, Json answers);
boost::asio::awaitable<void> discuss_question_inner(dispatch::App& app, int64_t task_id, std::string request_id,
                                                    Json questions, Json selected);

// Every permission request and question the task's agent still waits on, oldest first, each
// as the display event that announced it: a JSON array, empty unless the task is running.
dispatch::Reply list_pending_interactions(dispatch::App& app, state::AppState& st, int64_t task_id);
void register_pending_commands(dispatch::Dispatcher& d);

// Registers `respond_permission`, `answer_question`, `discuss_question` and
// `list_pending_interactions`.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::respond
