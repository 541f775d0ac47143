// The WeChat iLink bot API: the one request routine every call goes through, the records
// of the long poll, the poll loop that feeds a bot's inbound queue, and the text reply.
// The driver keeps no state between calls; every call is given the bot's credentials.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/http/http.h"
#include "features/bots/inbound.h"
#include "store/bots.h"

namespace tw::bots {

using namespace std::chrono_literals;

// Content-Type, AuthorizationType, X-WECHAT-UIN (fresh each call), then Authorization
// when a token is given.
std::vector<std::pair<std::string, std::string>> wechat_request_headers(const std::optional<std::string>& token);
// Sets base_info {"channel_version":"1.0.2"} on an object; other bodies pass unchanged.
nlohmann::json wechat_base_info(nlohmann::json body);
// Base64 of the decimal text of a random unsigned 32-bit number.
std::string wechat_random_uin();

struct TextItem {
  std::string text;
};
struct InboundItem {
  int64_t type = 0;  // 1 text, 2 image, 3 voice, 4 file, 5 video
  std::optional<TextItem> text_item;
};
struct InboundMsg {
  std::string from_user_id;
  int64_t message_type = 0;  // 1: written by a user
  std::string context_token;
  std::vector<InboundItem> item_list;
};
struct GetUpdatesResp {
  int64_t ret = 0;  // -14: the session is no longer valid
  std::vector<InboundMsg> msgs;
  std::string get_updates_buf;
};
// Missing keys take their defaults; a wrong type or null (except text_item) fails.
// Throws json::Error.
GetUpdatesResp read_get_updates(const nlohmann::json& value);

std::string wechat_inbound_text(const InboundMsg& msg);

// What one request came to: a JSON value, no answer within the time-out, or an error
// (`error` holds its AppError::io; `status` and `body` are set for an HTTP status outside
// 200-299, so callers can look at the answer instead of the error text).
struct WechatOutcome {
  enum class Kind { kValue, kNoAnswer, kError };
  Kind kind = Kind::kNoAnswer;
  nlohmann::json value;
  std::optional<AppError> error;
  long status = 0;
  std::string body;
};

boost::asio::awaitable<WechatOutcome> wechat_post(http::Client& client, std::string_view base_url,
                                                  std::string_view path, std::optional<std::string> token,
                                                  nlohmann::json body, std::chrono::milliseconds timeout);

struct WechatTimings {
  std::chrono::milliseconds poll_timeout = 38s;
  std::chrono::milliseconds send_timeout = 15s;
  std::chrono::milliseconds retry_pause = 3s;  // after a failed poll
};

// The long-poll loop of one bot until `running` is cleared (false) or the service
// rejects the credentials (true). Credentials of another kind end it at once (false).
boost::asio::awaitable<bool> wechat_run_inbound(store::BotCredentials creds, std::shared_ptr<std::atomic<bool>> running,
                                                BotSink sink, WechatTimings timings = {});

// `reply_to` is "<user id>\x1f<context token>" as the poll made it. Throws AppError.
boost::asio::awaitable<void> wechat_send_text(store::BotCredentials creds, std::string reply_to, std::string text,
                                              WechatTimings timings = {});

// Whether a failed poll means the service no longer takes these credentials.
bool wechat_rejected(const WechatOutcome& failed);

}  // namespace tw::bots
