// Binding a WeChat bot: the user scans a QR code with WeChat; on confirmation the bot's
// credentials are stored and the bot is started. Progress goes out as "bot/login/<botId>".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/core/events.h"
#include "store/connection.h"

namespace tw::bots {

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// An answer body as error texts may carry it: token values masked, at most 200 bytes.
std::string redacted_body(std::string_view body);

struct QrLoginEnv {
  std::string api_host;  // the iLink API origin, without a trailing slash
  // Waits between two status polls (1.5 s).
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<void(const std::string& bot_id)> start_bot;
  // Each request is bounded; a poll that runs out counts as a failed poll.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
};
QrLoginEnv qr_login_env(std::string api_host, std::function<void(const std::string&)> start_bot);

boost::asio::awaitable<void> wechat_qr_login(EventSink& events, std::string bot_id, store::StoreHandle db,
                                             QrLoginEnv env);

}  // namespace tw::bots
