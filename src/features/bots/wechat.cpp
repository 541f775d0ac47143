#include "features/bots/wechat.h"

#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "base/json/json.h"
#include "base/json/limited.h"
#include "platform/secrets.h"

namespace tw::bots {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr char kAddressSeparator = '\x1f';

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// "401 Unauthorized": the code and its standard reason phrase, not the server's.
std::string status_line(long code) {
  std::string_view reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  // Beast also names a few codes of one server's own (444, 499, 599); they are not standard.
  if (reason == "<unknown-status>" || code < 100 || code > 999 || code == 444 || code == 499 || code == 599) {
    reason = "<unknown status code>";
  }
  if (code == 418) reason = "I'm a teapot";
  return std::to_string(code) + " " + std::string(reason);
}

// The records are objects only; the strict reader would also take an array of fields.
void require_object(const json::Node& v, const char* name) {
  if (v.kind != json::Kind::kObject) json::fail_invalid_type(v, std::string("struct ") + name);
}

TextItem read_text_item(const json::Node& v) {
  require_object(v, "TextItem");
  TextItem t;
  json::Record("TextItem").defaulted("text", t.text, json::as_string).read(v);
  return t;
}

InboundItem read_item(const json::Node& v) {
  require_object(v, "InboundItem");
  InboundItem it;
  json::Record("InboundItem")
      .defaulted("type", it.type, json::as_i64)
      .defaulted("text_item", [&](const json::Node& n) {
        if (n.kind == json::Kind::kNull) it.text_item.reset(); else it.text_item = read_text_item(n);
      })
      .read(v);
  return it;
}

InboundMsg read_msg(const json::Node& v) {
  require_object(v, "InboundMsg");
  InboundMsg m;
  json::Record("InboundMsg")
      .defaulted("from_user_id", m.from_user_id, json::as_string)
      .defaulted("message_type", m.message_type, json::as_i64)
      .defaulted("context_token", m.context_token, json::as_string)
      .defaulted("item_list", [&](const json::Node& n) { m.item_list = json::as_list(n, read_item); })
      .read(v);
  return m;
}

std::string client_id() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "tarnwheel-" + std::to_string(ms) + "-" + wechat_random_uin();
}

// Built outside the coroutines: GCC 12 cannot keep brace-initialised JSON in a coroutine frame.
Json poll_body(const std::string& cursor) { return Json{{"get_updates_buf", cursor}}; }

Json reply_body(const std::string& to_user, const std::string& context, const std::string& text) {
  Json msg = {
      {"from_user_id", ""},
      {"to_user_id", to_user},
      {"client_id", client_id()},
      {"message_type", 2},
      {"message_state", 2},
      {"context_token", context},
      {"item_list", Json::array({Json{{"type", 1}, {"text_item", Json{{"text", text}}}}})},
  };
  return Json{{"msg", std::move(msg)}};
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> wechat_request_headers(const std::optional<std::string>& token) {
  std::vector<std::pair<std::string, std::string>> h = {
      {"Content-Type", "application/json"},
      {"AuthorizationType", "ilink_bot_token"},
      {"X-WECHAT-UIN", wechat_random_uin()},
  };
  if (token) h.emplace_back("Authorization", "Bearer " + *token);
  return h;
}

Json wechat_base_info(Json body) {
  if (body.is_object()) body["base_info"] = Json{{"channel_version", "1.0.2"}};
  return body;
}

std::string wechat_random_uin() {
  thread_local std::mt19937 gen{std::random_device{}()};
  const uint32_t n = std::uniform_int_distribution<uint32_t>{}(gen);
  return platform::base64_encode(std::to_string(n));
}

GetUpdatesResp read_get_updates(const Json& value) {
  GetUpdatesResp r;
  const json::Node node = json::from_value(value);
  require_object(node, "GetUpdatesResp");
  json::Record("GetUpdatesResp")
      .defaulted("ret", r.ret, json::as_i64)
      .defaulted("msgs", [&](const json::Node& n) { r.msgs = json::as_list(n, read_msg); })
      .defaulted("get_updates_buf", r.get_updates_buf, json::as_string)
      .read(node);
  return r;
}

std::string wechat_inbound_text(const InboundMsg& msg) {
  for (const InboundItem& it : msg.item_list) {
    switch (it.type) {
      case 1:
        if (it.text_item && !it.text_item->text.empty()) return it.text_item->text;
        break;
      case 2: return "[图片]";
      case 3: return "[语音]";
      case 4: return "[文件]";
      case 5: return "[视频]";
      default: break;
    }
  }
  return "[空消息]";
}

asio::awaitable<WechatOutcome> wechat_post(http::Client& client, std::string_view base_url, std::string_view path,
                                           std::optional<std::string> token, Json body,
                                           std::chrono::milliseconds timeout) {
  const std::string p(path);
  WechatOutcome out;
  auto fail = [&](std::string text) {
    out.kind = WechatOutcome::Kind::kError;
    out.error = AppError::io(std::move(text));
    return out;
  };
  http::Request req;
  req.method = "POST";
  req.url = std::string(base_url) + "/" + p;
  req.total_timeout = timeout;
  try {
    req.body = wechat_base_info(std::move(body)).dump();
  } catch (const std::exception& e) {
    co_return fail(p + " serialize: " + e.what());
  }
  for (auto& h : wechat_request_headers(token)) req.headers.push_back(std::move(h));

  http::Response resp;
  try {
    resp = co_await client.send(std::move(req));
  } catch (const http::TransportError& e) {
    if (e.timed_out()) {
      out.kind = WechatOutcome::Kind::kNoAnswer;
      co_return out;
    }
    co_return fail(p + ": " + e.what());
  } catch (const std::exception& e) {
    co_return fail(p + ": " + e.what());
  }
  std::string text = lossy_utf8(resp.body);
  if (resp.status < 200 || resp.status > 299) {
    out = fail(p + " HTTP " + status_line(resp.status) + ": " + text);
    out.status = resp.status;
    out.body = std::move(text);
    co_return out;
  }
  try {
    out.value = tw::json::parse_limited(text);
  } catch (const Json::exception& e) {
    co_return fail(p + " parse: " + e.what() + " (body: " + text + ")");
  }
  out.kind = WechatOutcome::Kind::kValue;
  co_return out;
}

bool wechat_rejected(const WechatOutcome& failed) {
  if (failed.status == 401 || failed.status == 403) return true;
  if (failed.status != 0) {
    // The service's own verdict in the body, not a "-14" that happens to stand in it
    // (a date, a request id).
    Json body = tw::json::parse_limited(failed.body, false);
    if (body.is_object()) {
      auto ret = body.find("ret");
      if (ret != body.end() && ret->is_number_integer() && ret->get<int64_t>() == -14) return true;
    }
  }
  return failed.error && std::string_view(failed.error->what()).find("session timeout") != std::string_view::npos;
}

asio::awaitable<bool> wechat_run_inbound(store::BotCredentials creds, std::shared_ptr<std::atomic<bool>> running,
                                         BotSink sink, WechatTimings timings) {
  const auto* wechat = std::get_if<store::WechatCredentials>(&creds);
  if (!wechat) co_return false;
  const std::string token = wechat->token;
  const std::string base_url = wechat->base_url;
  http::Client client(co_await asio::this_coro::executor);
  std::string cursor;

  while (running->load()) {
    WechatOutcome o = co_await wechat_post(client, base_url, "ilink/bot/getupdates", token, poll_body(cursor),
                                           timings.poll_timeout);
    GetUpdatesResp resp;
    if (o.kind == WechatOutcome::Kind::kValue) {
      try {
        resp = read_get_updates(o.value);
      } catch (const json::Error& e) {
        o.kind = WechatOutcome::Kind::kError;
        o.error = AppError::io(std::string("getupdates parse: ") + e.what() + " (body: " + dump(o.value) + ")");
      }
    }
    if (o.kind == WechatOutcome::Kind::kError) {
      log_line("[bots]", std::string("wechat run_inbound getupdates error: ") + o.error->what());
      if (wechat_rejected(o)) co_return true;
      co_await pause(timings.retry_pause);
      continue;
    }
    if (resp.ret == -14) {
      log_line("[bots]", "wechat session 失效(ret=-14)，停轮询");
      co_return true;
    }
    if (!resp.get_updates_buf.empty()) cursor = resp.get_updates_buf;
    for (const InboundMsg& m : resp.msgs) {
      if (m.message_type != 1) continue;
      InboundChatMessage msg;
      msg.chat_id = m.from_user_id;
      msg.sender_id = m.from_user_id;
      msg.text = wechat_inbound_text(m);
      msg.reply_to = m.from_user_id + kAddressSeparator + m.context_token;
      msg.is_group = false;
      msg.addressed = true;
      (*sink)(std::move(msg));
    }
  }
  co_return false;
}

asio::awaitable<void> wechat_send_text(store::BotCredentials creds, std::string reply_to, std::string text,
                                       WechatTimings timings) {
  const auto* wechat = std::get_if<store::WechatCredentials>(&creds);
  if (!wechat) throw AppError::invalid("非微信凭据");
  http::Client client(co_await asio::this_coro::executor);
  const size_t first = reply_to.find(kAddressSeparator);
  const std::string to_user = reply_to.substr(0, first);
  std::string context;
  if (first != std::string::npos) {
    const size_t second = reply_to.find(kAddressSeparator, first + 1);
    context = reply_to.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  WechatOutcome o = co_await wechat_post(client, wechat->base_url, "ilink/bot/sendmessage", wechat->token,
                                         reply_body(to_user, context, text), timings.send_timeout);
  if (o.kind == WechatOutcome::Kind::kError) throw *o.error;
  // Without an answer nobody knows whether the reply arrived; saying so beats a silent loss.
  if (o.kind == WechatOutcome::Kind::kNoAnswer) {
    throw AppError::io("ilink/bot/sendmessage: no answer within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timings.send_timeout).count()) +
                       " s");
  }
}

}  // namespace tw::bots
