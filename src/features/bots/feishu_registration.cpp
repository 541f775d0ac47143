#include "features/bots/feishu_registration.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "features/bots/login_state.h"
#include "store/bots.h"

namespace tw::bots {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

std::string string_or_empty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t seconds_or(const Json& obj, const char* key, uint64_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  return it->get<int64_t>() >= 0 ? static_cast<uint64_t>(it->get<int64_t>()) : fallback;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += http::encode_query_value(k) + "=" + http::encode_query_value(v);
  }
  return out;
}

}  // namespace

DeviceFlowStart parse_device_flow_start(const Json& answer) {
  if (!answer.is_object()) throw AppError::io("设备流缺 verification_uri_complete");
  auto link = answer.find("verification_uri_complete");
  if (link == answer.end() || !link->is_string()) throw AppError::io("设备流缺 verification_uri_complete");
  DeviceFlowStart s;
  const std::string uri = link->get<std::string>();
  s.qr_link = uri + (uri.find('?') != std::string::npos ? "&" : "?") + "from=sdk&source=node-sdk&tp=sdk";
  s.device_code = string_or_empty(answer, "device_code");
  s.interval = seconds_or(answer, "interval", 5);
  s.expires_in = seconds_or(answer, "expires_in", 600);
  return s;
}

DeviceFlowPoll parse_device_flow_poll(const Json& answer) {
  if (!answer.is_object()) return PollOtherError{};
  auto id = answer.find("client_id");
  auto secret = answer.find("client_secret");
  if (id != answer.end() && id->is_string() && secret != answer.end() && secret->is_string()) {
    return PollSuccess{id->get<std::string>(), secret->get<std::string>()};
  }
  const std::string error = string_or_empty(answer, "error");
  if (error == "authorization_pending") return PollPending{};
  if (error == "slow_down") return PollSlowDown{};
  if (error == "expired_token") return PollExpired{};
  if (error == "access_denied") return PollDenied{};
  return PollOtherError{};
}

asio::awaitable<Json> feishu_registration_request(http::Client& client, const std::string& url,
                                                  const std::vector<std::pair<std::string, std::string>>& form,
                                                  std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form_body(form);
  req.total_timeout = timeout;
  http::Response resp;
  try {
    resp = co_await client.send(std::move(req));
  } catch (const std::exception& e) {
    throw AppError::io(std::string("设备流请求失败: ") + e.what());
  }
  try {
    co_return tw::json::parse_limited(resp.body);
  } catch (const std::exception& e) {
    throw AppError::io(std::string("设备流解析失败: ") + e.what());
  }
}

DeviceFlowEnv device_flow_env(std::string accounts_url, std::function<void(const std::string&)> start_bot) {
  DeviceFlowEnv env;
  env.accounts_url = std::move(accounts_url);
  env.sleep = [](std::chrono::seconds d) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.start_bot = std::move(start_bot);
  return env;
}

asio::awaitable<void> feishu_device_flow_login(EventSink& events, std::string bot_id, store::StoreHandle db,
                                               DeviceFlowEnv env) {
  http::Client client(co_await asio::this_coro::executor);
  const std::string url = env.accounts_url + "/oauth/v1/app/registration";

  // 1-3. The link.
  DeviceFlowStart start;
  try {
    const Form begin = {{"action", "begin"},
                        {"archetype", "PersonalAgent"},
                        {"auth_method", "client_secret"},
                        {"request_user_info", "open_id"}};
    Json answer = co_await feishu_registration_request(client, url, begin, env.request_timeout);
    start = parse_device_flow_start(answer);
  } catch (const AppError& e) {
    emit_feishu_login_state(events, bot_id, "error", std::nullopt, std::string(e.what()));
    co_return;
  }
  emit_feishu_login_state(events, bot_id, "wait", start.qr_link);

  // 4. The pace and the deadline, on the monotonic clock.
  std::chrono::seconds interval(std::max<uint64_t>(start.interval, 1));
  const auto deadline = env.now() + std::chrono::seconds(std::max<uint64_t>(start.expires_in, 1));

  // 5. Poll.
  while (true) {
    co_await env.sleep(interval);
    if (env.now() >= deadline) {
      emit_feishu_login_state(events, bot_id, "expired");
      co_return;
    }
    DeviceFlowPoll poll;
    try {
      const Form form = {{"action", "poll"}, {"device_code", start.device_code}};
      Json answer = co_await feishu_registration_request(client, url, form, env.request_timeout);
      poll = parse_device_flow_poll(answer);
    } catch (const AppError& e) {
      log_line("[feishu]", std::string("poll 瞬时失败,继续: ") + e.what());
      continue;
    }
    if (std::holds_alternative<PollPending>(poll)) {
      emit_feishu_login_state(events, bot_id, "scaned");
    } else if (std::holds_alternative<PollSlowDown>(poll)) {
      interval += std::chrono::seconds(5);
      emit_feishu_login_state(events, bot_id, "scaned");
    } else if (std::holds_alternative<PollExpired>(poll)) {
      emit_feishu_login_state(events, bot_id, "expired");
      co_return;
    } else if (const auto* ok = std::get_if<PollSuccess>(&poll)) {
      try {
        auto conn = db.lock();
        store::set_bot_credentials(*conn, bot_id, store::FeishuCredentials{ok->client_id, ok->client_secret});
      } catch (const AppError& e) {
        emit_feishu_login_state(events, bot_id, "error", std::nullopt, std::string(e.what()));
        co_return;
      }
      emit_feishu_login_state(events, bot_id, "confirmed");
      if (env.start_bot) env.start_bot(bot_id);
      events.emit("bot/changed", nullptr);
      co_return;
    } else {
      emit_feishu_login_state(events, bot_id, "error");
      co_return;
    }
  }
}

}  // namespace tw::bots
