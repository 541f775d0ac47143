// One chat message as a bot driver hands it to the bot runtime, and the sink it goes to.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tw::bots {

struct InboundChatMessage {
  std::string chat_id;    // the conversation
  std::string sender_id;  // the writer
  std::string text;
  std::string reply_to;   // handed back unchanged to the driver's send
  bool is_group = false;  // a Feishu group chat
  bool addressed = true;
  bool operator==(const InboundChatMessage&) const = default;
};

// Queues the message without waiting; safe from any thread.
using BotSink = std::shared_ptr<const std::function<void(InboundChatMessage)>>;

}  // namespace tw::bots
