// Registering a Feishu app for a bot by device authorisation: the accounts service hands
// out a link, the user approves it, and polling returns the app's id and secret, which
// become the bot's credentials. Progress goes out as "bot/login/<botId>".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/core/events.h"
#include "base/http/http.h"
#include "store/connection.h"

namespace tw::bots {

struct DeviceFlowStart {
  std::string qr_link;  // verification_uri_complete with the SDK's query appended
  std::string device_code;
  uint64_t interval = 5;     // seconds
  uint64_t expires_in = 600;  // seconds
  bool operator==(const DeviceFlowStart&) const = default;
};
// Throws AppError::io "设备流缺 verification_uri_complete" without the link.
DeviceFlowStart parse_device_flow_start(const nlohmann::json& answer);

struct PollPending {};
struct PollSlowDown {};
struct PollExpired {};
struct PollDenied {};
struct PollOtherError {};
struct PollSuccess {
  std::string client_id;
  std::string client_secret;
};
using DeviceFlowPoll = std::variant<PollPending, PollSlowDown, PollExpired, PollDenied, PollOtherError, PollSuccess>;
DeviceFlowPoll parse_device_flow_poll(const nlohmann::json& answer);

// One POST of the flow. Throws AppError::io "设备流请求失败: …" or "设备流解析失败: …".
boost::asio::awaitable<nlohmann::json> feishu_registration_request(
    http::Client& client, const std::string& url, const std::vector<std::pair<std::string, std::string>>& form,
    std::chrono::milliseconds timeout);

// The flow's surroundings, injectable so a test runs it on virtual time.
struct DeviceFlowEnv {
  std::string accounts_url;  // the accounts service, e.g. "https://accounts.feishu.cn"
  // Waits one poll interval.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Starts the freshly bound bot (the bot manager's start).
  std::function<void(const std::string& bot_id)> start_bot;
  // Each request is bounded, so a hung request cannot outlive the flow's deadline.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
};
// The real clock and timers.
DeviceFlowEnv device_flow_env(std::string accounts_url, std::function<void(const std::string&)> start_bot);

boost::asio::awaitable<void> feishu_device_flow_login(EventSink& events, std::string bot_id, store::StoreHandle db,
                                                      DeviceFlowEnv env);

}  // namespace tw::bots
