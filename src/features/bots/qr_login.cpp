#include "features/bots/qr_login.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/json/json.h"
#include "features/bots/login_state.h"
#include "store/bots.h"

namespace tw::bots {

namespace asio = boost::asio;

namespace {

constexpr size_t kBodyCap = 200;

// The answer's body, or an AppError::io carrying one of "<what>: …", "<what> HTTP …",
// "<what> parse: … (body: …)" through `parse`.
template <class T, class Parse>
asio::awaitable<T> qr_get(http::Client& client, const std::string& url, const std::string& what,
                          std::chrono::milliseconds timeout, Parse parse) {
  http::Request req;
  req.url = url;
  req.total_timeout = timeout;
  http::Response resp;
  try {
    resp = co_await client.send(std::move(req));
  } catch (const std::exception& e) {
    throw AppError::io(what + ": " + e.what());
  }
  const std::string body = lossy_utf8(resp.body);
  if (resp.status < 200 || resp.status > 299) {
    std::string_view reason =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(resp.status));
    if (reason == "<unknown-status>") reason = "<unknown status code>";
    throw AppError::io(what + " HTTP " + std::to_string(resp.status) + " " + std::string(reason) + ": " +
                       redacted_body(body));
  }
  try {
    co_return parse(body);
  } catch (const json::Error& e) {
    throw AppError::io(what + " parse: " + e.what() + " (body: " + redacted_body(body) + ")");
  }
}

void report(EventSink& events, const std::string& bot_id, std::string state, std::optional<std::string> qr = {},
            std::optional<std::string> message = {}) {
  emit_wechat_login_state(events, bot_id, BotLoginState{std::move(state), std::move(qr), std::move(message)});
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string redacted_body(std::string_view body) {
  // A confirmed status answer carries the bot's token; an error text must not.
  static const std::regex token(R"re("(bot_token|token|app_secret|client_secret)"(\s*):(\s*)"(?:[^"\\]|\\.)*")re");
  std::string out = std::regex_replace(std::string(body), token, "\"$1\"$2:$3\"***\"");
  if (out.size() <= kBodyCap) return out;
  size_t cut = kBodyCap;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "…";
}

QrLoginEnv qr_login_env(std::string api_host, std::function<void(const std::string&)> start_bot) {
  QrLoginEnv env;
  env.api_host = std::move(api_host);
  env.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  env.start_bot = std::move(start_bot);
  return env;
}

asio::awaitable<void> wechat_qr_login(EventSink& events, std::string bot_id, store::StoreHandle db, QrLoginEnv env) {
  http::Client client(co_await asio::this_coro::executor);

  // 2-4. The code to show.
  QrCodeResp code;
  try {
    code = co_await qr_get<QrCodeResp>(client, env.api_host + "/ilink/bot/get_bot_qrcode?bot_type=3",
                                       "get_bot_qrcode", env.request_timeout, parse_qr_code_resp);
  } catch (const AppError& e) {
    report(events, bot_id, "error", std::nullopt, std::string(e.what()));
    co_return;
  }
  if (!code.qrcode_img_content || code.qrcode_img_content->empty()) {
    report(events, bot_id, "error", std::nullopt, std::string("二维码图像内容为空"));
    co_return;
  }
  report(events, bot_id, "wait", *code.qrcode_img_content);
  std::string last = "wait";
  int failures = 0;

  // 5. Poll the code's status.
  const std::string status_url = env.api_host + "/ilink/bot/get_qrcode_status?qrcode=" + percent_encode(code.qrcode);
  for (int polls = 0; polls < 100; ++polls) {
    co_await env.sleep(std::chrono::milliseconds(1500));
    QrStatusResp status;
    try {
      status = co_await qr_get<QrStatusResp>(client, status_url, "get_qrcode_status", env.request_timeout,
                                             parse_qr_status_resp);
    } catch (const AppError& e) {
      if (++failures >= 5) {
        report(events, bot_id, "error", std::nullopt, std::string(e.what()));
        co_return;
      }
      continue;
    }
    failures = 0;
    if (status.status == "wait" || status.status == "scaned") {
      if (status.status != last) {
        report(events, bot_id, status.status);
        last = status.status;
      }
      continue;
    }
    if (status.status == "expired") {
      report(events, bot_id, "expired");
      co_return;
    }
    if (status.status != "confirmed") {
      report(events, bot_id, "error");
      co_return;
    }
    // 6. Bind.
    try {
      auto conn = db.lock();
      store::set_bot_wechat_credentials(*conn, bot_id, status.bot_token.value_or(""),
                                        status.baseurl && !status.baseurl->empty() ? *status.baseurl : env.api_host,
                                        status.ilink_bot_id.value_or(""), status.ilink_user_id.value_or(""));
    } catch (const AppError& e) {
      report(events, bot_id, "error", std::nullopt, std::string(e.what()));
      co_return;
    }
    report(events, bot_id, "confirmed");
    if (env.start_bot) env.start_bot(bot_id);
    co_return;
  }
  // 7. A hundred polls without an end.
  report(events, bot_id, "expired");
}

}  // namespace tw::bots
