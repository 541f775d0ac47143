#include "features/bots/feishu_rest.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "features/bots/feishu_events.h"

namespace tw::bots {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

int64_t code_of(const Json& answer) {
  if (!answer.is_object()) return -1;
  auto it = answer.find("code");
  if (it == answer.end() || !it->is_number_integer()) return -1;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return -1;
  return it->get<int64_t>();
}

bool token_invalid(int64_t code) { return code == 99991661 || code == 99991663 || code == 99991664; }

http::Request json_request(std::string method, std::string url, const Json& body, std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  if (!body.is_null()) req.body = body.dump();
  req.total_timeout = timeout;
  return req;
}

Json token_body(const std::string& app_id, const std::string& app_secret) {
  return Json{{"app_id", app_id}, {"app_secret", app_secret}};
}

}  // namespace

// One app's cached token behind a one-permit channel: concurrent fetches for the app wait
// for the one in flight and then find its token.
struct FeishuApi::Slot {
  explicit Slot(const asio::any_io_executor& ex) : permit(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> permit;
  std::mutex mu;
  std::optional<std::pair<std::string, uint64_t>> cached;  // token, expires_at
};

TenantToken parse_tenant_token_response(const Json& answer) {
  const int64_t code = code_of(answer);
  if (code != 0) throw AppError::invalid("飞书 token code=" + std::to_string(code));
  auto token = answer.find("tenant_access_token");
  if (token == answer.end() || !token->is_string()) throw AppError::io("缺 tenant_access_token");
  TenantToken t;
  t.token = token->get<std::string>();
  auto expire = answer.find("expire");
  if (expire != answer.end() && expire->is_number_integer() &&
      (expire->is_number_unsigned() || expire->get<int64_t>() >= 0)) {
    t.expire = expire->get<uint64_t>();
  }
  return t;
}

std::string feishu_bot_open_id(const Json& answer) {
  if (answer.is_object()) {
    auto bot = answer.find("bot");
    if (bot != answer.end() && bot->is_object()) {
      auto id = bot->find("open_id");
      if (id != bot->end() && id->is_string()) return id->get<std::string>();
    }
  }
  throw AppError::io("飞书 bot info 缺 open_id");
}

store::FeishuCredentials feishu_app_credentials(const store::BotCredentials& creds) {
  const auto* f = std::get_if<store::FeishuCredentials>(&creds);
  if (!f) throw AppError::invalid("非飞书凭据");
  return *f;
}

FeishuApi::FeishuApi(asio::any_io_executor ex, std::string open_url, std::chrono::milliseconds timeout)
    : ex_(std::move(ex)), open_url_(std::move(open_url)), timeout_(timeout) {
  sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  now = [] {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? uint64_t{0} : static_cast<uint64_t>(s);
  };
}

std::shared_ptr<FeishuApi::Slot> FeishuApi::slot(const std::string& app_id) {
  std::lock_guard lock(mu_);
  auto& s = tokens_[app_id];
  if (!s) s = std::make_shared<Slot>(ex_);
  return s;
}

void FeishuApi::forget_token(const std::string& app_id) {
  auto s = slot(app_id);
  std::lock_guard lock(s->mu);
  s->cached.reset();
}

asio::awaitable<std::string> FeishuApi::fetch_tenant_access_token(http::Client& client, std::string app_id,
                                                                  std::string app_secret, uint64_t now) {
  auto s = slot(app_id);
  co_await s->permit.async_send(boost::system::error_code(), asio::use_awaitable);
  struct Release {
    Slot& s;
    ~Release() { s.permit.try_receive([](boost::system::error_code) {}); }
  } release{*s};
  {
    std::lock_guard lock(s->mu);
    if (s->cached && now + 300 < s->cached->second) co_return s->cached->first;
  }
  http::Response resp;
  std::string failure;
  try {
    resp = co_await client.send(json_request("POST", open_url_ + "/open-apis/auth/v3/tenant_access_token/internal",
                                             token_body(app_id, app_secret), timeout_));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw AppError::io("飞书 token 请求失败: " + failure);
  Json answer = tw::json::parse_limited(resp.body, false);
  if (answer.is_discarded()) throw AppError::io("飞书 token 解析失败: " + lossy_utf8(resp.body.substr(0, 200)));
  TenantToken t = parse_tenant_token_response(answer);
  {
    std::lock_guard lock(s->mu);
    s->cached = std::make_pair(t.token, now + t.expire);
  }
  co_return t.token;
}

asio::awaitable<std::string> FeishuApi::lookup_bot_open_id(http::Client& client, std::string app_id,
                                                           std::string token) {
  {
    std::lock_guard lock(mu_);
    auto it = identities_.find(app_id);
    if (it != identities_.end()) co_return it->second;
  }
  http::Request req = json_request("GET", open_url_ + "/open-apis/bot/v3/info", nullptr, timeout_);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  http::Response resp;
  std::string failure;
  try {
    resp = co_await client.send(std::move(req));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw AppError::io("飞书 bot info 请求失败: " + failure);
  Json answer = tw::json::parse_limited(resp.body, false);
  if (answer.is_discarded()) throw AppError::io("飞书 bot info 解析失败: " + lossy_utf8(resp.body.substr(0, 200)));
  std::string open_id = feishu_bot_open_id(answer);
  std::lock_guard lock(mu_);
  identities_.emplace(app_id, open_id);
  co_return open_id;
}

asio::awaitable<void> FeishuApi::send_text(store::BotCredentials creds, std::string to, std::string text) {
  const store::FeishuCredentials app = feishu_app_credentials(creds);
  http::Client client(co_await asio::this_coro::executor);
  const Json body = feishu_text_message_body(to, text);
  std::chrono::milliseconds delay(500);
  std::string last;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= 3) throw AppError::io("飞书 send 重试 3 次仍失败: " + last);
    const std::string token = co_await fetch_tenant_access_token(client, app.app_id, app.app_secret, now());
    http::Request req =
        json_request("POST", open_url_ + "/open-apis/im/v1/messages?receive_id_type=chat_id", body, timeout_);
    req.headers.emplace_back("Authorization", "Bearer " + token);
    std::optional<http::Response> resp;
    try {
      resp = co_await client.send(std::move(req));
    } catch (const std::exception& e) {
      last = std::string("网络错误: ") + e.what();
    }
    bool pause = true;
    if (resp) {
      Json answer = tw::json::parse_limited(resp->body, false);
      const int64_t code = code_of(answer);
      if (resp->status >= 500 && resp->status <= 599) {
        last = "HTTP " + std::to_string(resp->status);
      } else if (answer.is_discarded()) {
        last = "解析失败: " + lossy_utf8(resp->body.substr(0, 200));
      } else if (token_invalid(code)) {
        last = "token 失效";
        forget_token(app.app_id);
        pause = false;
      } else if (code == 99991400) {
        last = "限流(99991400)";
      } else if (code == 0) {
        co_return;
      } else {
        throw AppError::io("飞书 send 失败 code=" + std::to_string(code));
      }
    }
    if (pause) {
      co_await sleep(delay);
      delay *= 2;
    }
  }
}

}  // namespace tw::bots
