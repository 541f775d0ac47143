// What a Feishu event is to a bot: which events are taken, repeats, how a message event
// becomes an InboundChatMessage, the reply body, and the proxy for the websocket.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "features/bots/inbound.h"

namespace tw::bots {

// The ids of recently seen events, oldest first, at most `limit` of them. Used by the one
// connection task of a bot only.
class RecentEventIds {
 public:
  explicit RecentEventIds(size_t limit = 512) : limit_(limit) {}
  // True when the id is new (and now remembered).
  bool insert_if_new(const std::string& id);

 private:
  size_t limit_;
  std::deque<std::string> order_;
  std::set<std::string, std::less<>> seen_;
};

// The message in an event, or none when the event is not the bot's to take.
std::optional<InboundChatMessage> parse_feishu_message_event(const nlohmann::json& event, std::string_view own_open_id);
// One completed payload: JSON, "im.message.receive_v1", not a repeat, a message for us.
// Anything else, whatever its shape, gives none.
std::optional<InboundChatMessage> feishu_take_event(std::string_view payload, RecentEventIds& recent,
                                                    std::string_view own_open_id);

std::string feishu_content_text(std::string_view content);
// {"content": "{\"text\":…}", "msg_type": "text", "receive_id": chat id}
nlohmann::json feishu_text_message_body(std::string_view chat_id, std::string_view text);

// Reads a variable; none when unset. Tests pass their own table.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

std::optional<std::string> feishu_proxy_for(std::string_view host, const EnvLookup& env = process_env());
// An entry exempts the host itself and its subdomains; ASCII case is ignored.
bool no_proxy_matches(std::string_view host, std::string_view list);
bool proxy_connect_ok(std::string_view answer);

}  // namespace tw::bots
