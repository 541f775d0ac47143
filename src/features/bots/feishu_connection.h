// The Feishu long connection: for as long as a bot runs, get a websocket address from
// the open platform, dial it (directly or through the environment's HTTP proxy), ping,
// watch for silence, hand every binary frame to the frame handling, and reconnect with
// back-off. Each bot's connection state goes to the window as "bot/connection".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/core/events.h"
#include "features/bots/feishu_events.h"
#include "features/bots/feishu_rest.h"
#include "features/bots/inbound.h"
#include "features/bots/manager.h"
#include "store/bots.h"

namespace tw::bots {

struct WsEndpoint {
  std::string url;
  uint64_t ping_interval = 120;  // seconds
};
// AppError::io with "飞书 ws endpoint 暂时失败 code={}", "ws endpoint 缺 data" or
// "ws endpoint 缺 URL".
WsEndpoint feishu_ws_endpoint_response(const nlohmann::json& answer);
// The URL's "service_id" query value as a signed 32-bit number, else 0.
int32_t ws_service_id(std::string_view url);
// 2, 4, 8, 16 s, then 30 s from the fifth failure in a row.
std::chrono::milliseconds feishu_backoff_delay(uint32_t attempt);

// The last reported state of every Feishu bot that ran: "connected", "reconnecting",
// "disconnected". Entries are overwritten, never removed.
class ConnectionStates {
 public:
  void set(const std::string& bot_id, const std::string& state);
  std::map<std::string, std::string> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> states_;
};

struct FeishuConnectionEnv {
  FeishuApi* api = nullptr;            // must outlive the run
  std::string open_url;                // the open platform's base URL
  ConnectionStates* states = nullptr;  // must outlive the run
  EventSink* events = nullptr;         // none: nothing is emitted
  std::string bot_id;
  EnvLookup env = process_env();  // the proxy variables, read at every dial
  // A platform's ping interval is used up to this; a larger one would make the watchdog
  // wait for days.
  std::chrono::seconds max_ping_interval = std::chrono::seconds(3600);
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;  // back-off slices
};

// True when the platform refused the credentials; false when the run ended otherwise.
boost::asio::awaitable<bool> feishu_run_inbound(FeishuConnectionEnv env, store::BotCredentials creds,
                                                std::shared_ptr<std::atomic<bool>> running, BotSink sink);

// The Feishu transport: the long connection above, replies through env.api.
std::unique_ptr<BotDriver> make_feishu_driver(FeishuConnectionEnv env);

}  // namespace tw::bots
