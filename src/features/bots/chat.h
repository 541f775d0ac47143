// What the bots do with a chat: activation, the admission check, the slash commands and
// numbered menus, handing plain text to the conversation's task, and the agent's output
// back into the chat (whole passages, tool lines, questions and their numbered answers).
// Runs inside a bot's inbound consumer, one message at a time per bot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "features/bots/inbound.h"
#include "features/bots/manager.h"
#include "session/display_event.h"

namespace tw::bots {

// The task paths a chat drives, lent by the application (the send entry, the respond
// core, the stop path). Each throws AppError on failure.
struct ChatServices {
  std::function<boost::asio::awaitable<void>(int64_t task_id, std::string text)> send_text;
  std::function<boost::asio::awaitable<void>(int64_t task_id, std::string request_id, nlohmann::json questions,
                                             nlohmann::json answers)>
      answer_question;
  std::function<boost::asio::awaitable<void>(int64_t task_id)> stop_task;
};

boost::asio::awaitable<void> handle_inbound_message(BotManager& m, const ChatServices& services, std::string bot_id,
                                                    InboundChatMessage msg);

// The emitter's hook: bookkeeping at once, the chat texts queued for the conversation in
// event order. Never waits on the network.
void bot_on_task_event(BotManager& m, int64_t task_id, const session::DisplayEvent& event);

// The conversation's task, created in its workspace when it has none.
int64_t ensure_session_task(BotManager& m, const std::string& bot_id, const std::string& chat_key);
// Replaces the conversation's task by a new one (an unused old task is deleted).
int64_t restart_session_task(BotManager& m, const std::string& bot_id, const std::string& chat_key);

std::optional<std::string> tool_call_summary_line(const session::DisplayEvent& event, bool full);
std::string render_numbered_options(const nlohmann::json& question);
// {question text: label} or {question text: [labels]} (the header for a question without
// a text), as the window's card answers; throws AppError::invalid with the reason.
nlohmann::json answers_for(const nlohmann::json& question, const std::vector<uint64_t>& numbers);

// What a chat is told once its code activated it: the bot's own name, the help text and
// the first step.
std::string activation_text(store::BotKind kind);
// What a chat that used up its tries is told; whole minutes, rounded up.
std::string activation_wait_text(std::chrono::seconds wait);
inline constexpr std::string_view kNotActivatedText = "本会话尚未激活：请发送电脑端机器人设置里显示的 6 位激活码。";
inline constexpr std::string_view kMemberNotActivatedText = "你在本群尚未激活：请发送电脑端机器人设置里显示的 6 位激活码。";

}  // namespace tw::bots
