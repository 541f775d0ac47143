// The Feishu open platform's HTTPS side: the app's tenant access token (cached, one
// request per app at a time), the bot's own open id (cached), and sending a text into a
// chat with bounded retries. One FeishuApi serves the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/http/http.h"
#include "store/bots.h"

namespace tw::bots {

struct TenantToken {
  std::string token;
  uint64_t expire = 7200;  // seconds
};
// Invalid "飞书 token code={}" for a code other than 0 (-1 when unreadable); Io
// "缺 tenant_access_token" without the token.
TenantToken parse_tenant_token_response(const nlohmann::json& answer);
// Io "飞书 bot info 缺 open_id".
std::string feishu_bot_open_id(const nlohmann::json& answer);
// The app id and secret, or Invalid "非飞书凭据".
store::FeishuCredentials feishu_app_credentials(const store::BotCredentials& creds);

class FeishuApi {
 public:
  // `open_url` is the open platform's base URL. Every request is bounded by `timeout`, so
  // a stalled one neither holds an app's token lock nor hangs a send.
  FeishuApi(boost::asio::any_io_executor ex, std::string open_url,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

  boost::asio::awaitable<std::string> fetch_tenant_access_token(http::Client& client, std::string app_id,
                                                                std::string app_secret, uint64_t now);
  boost::asio::awaitable<std::string> lookup_bot_open_id(http::Client& client, std::string app_id,
                                                         std::string token);
  // Throws AppError.
  boost::asio::awaitable<void> send_text(store::BotCredentials creds, std::string to, std::string text);

  // The pause between send retries and the clock ("now" in whole seconds); tests replace
  // them.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<uint64_t()> now;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot(const std::string& app_id);
  void forget_token(const std::string& app_id);

  boost::asio::any_io_executor ex_;
  std::string open_url_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> tokens_;
  std::map<std::string, std::string> identities_;
};

}  // namespace tw::bots
