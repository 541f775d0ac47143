#include "features/bots/feishu_connection.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>

#include "base/json/limited.h"
#include "features/bots/feishu_frame.h"
#include "features/bots/feishu_frame_handling.h"
#include "platform/sockets.h"

namespace tw::bots {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

enum class Outcome { kStopped, kRetry, kCredentialsRejected, kRetryNow };

struct Url {
  std::string scheme, host, port, target;
};

// scheme://host[:port][/path][?query]; none when it does not read so.
std::optional<Url> split_url(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  u.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (!u.target.empty() && u.target.front() == '?') u.target = "/" + u.target;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = std::string(authority.substr(close + 2));
  } else {
    const size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  for (char c : u.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return u;
}

std::string status_text(long code) {
  std::string_view reason = beast::http::obsolete_reason(static_cast<beast::http::status>(code));
  if (reason == "<unknown-status>") reason = "<unknown status code>";
  return std::to_string(code) + " " + std::string(reason);
}

uint64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One open websocket and what it needs to stay alive.
struct Dialed {
  std::shared_ptr<ssl::context> tls;
  std::shared_ptr<PlainWs> plain;
  std::shared_ptr<TlsWs> secure;
};

Json endpoint_body(const std::string& app_id, const std::string& app_secret) {
  return Json{{"AppID", app_id}, {"AppSecret", app_secret}};
}

asio::awaitable<WsEndpoint> request_endpoint(http::Client& client, const std::string& open_url,
                                             const store::FeishuCredentials& app) {
  http::Request req;
  req.method = "POST";
  req.url = open_url + "/callback/ws/endpoint";
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  req.body = endpoint_body(app.app_id, app.app_secret).dump();
  req.total_timeout = 30s;
  http::Response resp;
  std::string failure;
  try {
    resp = co_await client.send(std::move(req));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw AppError::io("飞书 ws endpoint 请求失败: " + failure);
  if (resp.status == 401 || resp.status == 403) {
    throw AppError::invalid("飞书 ws endpoint 鉴权拒绝 HTTP " + status_text(resp.status));
  }
  Json answer = tw::json::parse_limited(resp.body, false);
  if (answer.is_discarded()) throw AppError::io("飞书 ws endpoint 解析失败: " + lossy_utf8(resp.body.substr(0, 200)));
  co_return feishu_ws_endpoint_response(answer);
}

// TLS (for wss) and the websocket upgrade over a connected TCP stream.
asio::awaitable<Dialed> upgrade(beast::tcp_stream tcp_stream, const Url& url, const std::string& error_prefix) {
  Dialed d;
  const std::string host_header = url.host + (url.port.empty() ? "" : ":" + url.port);
  std::string failure;
  try {
    if (url.scheme == "wss") {
      d.tls = std::make_shared<ssl::context>(ssl::context::tls_client);
      d.tls->set_default_verify_paths();
      d.tls->set_verify_mode(ssl::verify_peer);
      d.secure = std::make_shared<TlsWs>(std::move(tcp_stream), *d.tls);
      auto& tls_stream = d.secure->next_layer();
      if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str())) {
        throw std::runtime_error("SNI failed");
      }
      tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
      co_await tls_stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      co_await d.secure->async_handshake(host_header, url.target, asio::use_awaitable);
      d.secure->binary(true);
    } else {
      d.plain = std::make_shared<PlainWs>(std::move(tcp_stream));
      co_await d.plain->async_handshake(host_header, url.target, asio::use_awaitable);
      d.plain->binary(true);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw AppError::io(error_prefix + failure);
  co_return d;
}

// Reads to the blank line that ends the proxy's answer head (at most 8 KiB), one byte at a
// time: whatever follows the head stays in the socket for TLS and the upgrade to read.
asio::awaitable<std::string> read_connect_answer(beast::tcp_stream& s) {
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n") && head.size() <= 8192) {
    co_await s.async_read_some(asio::buffer(&c, 1), asio::use_awaitable);
    head += c;
  }
  co_return head;
}

// A dial whose failure is a value. `||` waits for the first branch that succeeds, so a dial
// that threw would leave the run waiting out the whole time limit and then report a time-out.
struct DialOutcome {
  Dialed dialed;
  std::string failure;
};

asio::awaitable<Dialed> dial(const std::string& ws_url, const std::string& fallback_host, const EnvLookup& env) {
  auto url = split_url(ws_url);
  if (!url || (url->scheme != "ws" && url->scheme != "wss")) throw AppError::invalid("ws url 非法: " + ws_url);
  if (url->host.empty()) url->host = fallback_host;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  beast::tcp_stream stream(ex);
  const std::optional<std::string> proxy = feishu_proxy_for(url->host, env);
  if (!proxy) {
    std::string failure;
    try {
      const std::string port = url->port.empty() ? (url->scheme == "wss" ? "443" : "80") : url->port;
      auto addrs = co_await resolver.async_resolve(url->host, port, asio::use_awaitable);
      auto [cec, ep] = co_await platform::connect_cloexec(stream, addrs);
      if (cec) throw boost::system::system_error(cec);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) throw AppError::io("ws 握手失败: " + failure);
    co_return co_await upgrade(std::move(stream), *url, "ws 握手失败: ");
  }
  // Through the proxy: a plain TCP connection to it and a CONNECT tunnel.
  auto p = split_url(*proxy);
  if (!p) throw AppError::invalid("代理 URL 非法: " + *proxy);
  if (p->host.empty()) throw AppError::invalid("代理缺 host");
  const std::string proxy_port = !p->port.empty() ? p->port : (p->scheme == "https" ? "443" : "80");
  const std::string target = url->host + ":" + (url->port.empty() ? "443" : url->port);
  std::string failure;
  try {
    auto addrs = co_await resolver.async_resolve(p->host, proxy_port, asio::use_awaitable);
    auto [cec, ep] = co_await platform::connect_cloexec(stream, addrs);
    if (cec) throw boost::system::system_error(cec);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw AppError::io("连代理失败: " + failure);
  try {
    const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(req), asio::use_awaitable);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw AppError::io("写 CONNECT 失败: " + failure);
  std::string answer;
  try {
    answer = co_await read_connect_answer(stream);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw AppError::io("读 CONNECT 响应失败: " + failure);
  if (!proxy_connect_ok(lossy_utf8(answer))) {
    std::string first = answer.substr(0, answer.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    throw AppError::io("代理 CONNECT 失败: " + lossy_utf8(first));
  }
  co_return co_await upgrade(std::move(stream), *url, "ws over proxy 握手失败: ");
}

asio::awaitable<DialOutcome> dial_outcome(const std::string& ws_url, const std::string& fallback_host,
                                          const EnvLookup& env) {
  DialOutcome out;
  try {
    out.dialed = co_await dial(ws_url, fallback_host, env);
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  co_return out;
}

// What the connection's loop waits for, from one queue: a message from the websocket
// reader (bytes, or the error that ended the reading) or a tick of the one-second clock.
// One queue and no race between two waits, so nothing that arrived is ever dropped.
struct Incoming {
  bool tick = false;
  boost::system::error_code ec;
  std::string data;
  bool binary = false;
};
using Inbox = asio::experimental::channel<void(boost::system::error_code, Incoming)>;

// `keep` holds what the stream refers to (its TLS context) for as long as the reader runs.
template <class Ws>
asio::awaitable<void> read_frames(std::shared_ptr<Ws> ws, std::shared_ptr<Inbox> inbox,
                                  [[maybe_unused]] std::shared_ptr<void> keep) {
  while (true) {
    beast::flat_buffer buf;
    // No structured bindings in coroutines: GCC 12 miscompiles them.
    auto read = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(read);
    Incoming in;
    in.ec = ec;
    if (!ec) {
      in.data = beast::buffers_to_string(buf.data());
      in.binary = ws->got_binary();
    }
    auto sent = co_await inbox->async_send(boost::system::error_code(), std::move(in),
                                           asio::as_tuple(asio::use_awaitable));
    if (ec || std::get<0>(sent)) co_return;
  }
}

// Ticks once at once and then every second until the queue is closed or the clock is
// cancelled.
asio::awaitable<void> tick_frames(std::shared_ptr<Inbox> inbox, std::shared_ptr<asio::steady_timer> clock) {
  auto next = std::chrono::steady_clock::now();
  while (inbox->is_open()) {
    Incoming t;
    t.tick = true;
    auto sent = co_await inbox->async_send(boost::system::error_code(), std::move(t), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(sent)) co_return;
    next += 1s;
    clock->expires_at(next);
    auto waited = co_await clock->async_wait(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(waited)) co_return;
  }
}

// Counts the connection's helper tasks out: the connection waits for both before it lets
// go of the socket, so nothing it started outlives it.
using Ended = asio::experimental::channel<void(boost::system::error_code)>;

class Connection {
 public:
  Connection(FeishuConnectionEnv& env, const store::FeishuCredentials& app, http::Client& client,
             RecentEventIds& seen, std::shared_ptr<std::atomic<bool>> running, BotSink sink)
      : env_(env), app_(app), client_(client), seen_(seen), running_(std::move(running)), sink_(std::move(sink)) {}

  asio::awaitable<Outcome> run(const std::function<void(const std::string&)>& report) {
    // 1. Endpoint.
    WsEndpoint endpoint;
    std::optional<AppError> failed;
    try {
      endpoint = co_await request_endpoint(client_, env_.open_url, app_);
    } catch (const AppError& e) {
      failed = e;
    }
    if (failed) {
      if (failed->kind() == AppError::Kind::kInvalid) {
        log_line("[feishu]", std::string("ws 协商被拒(凭据致命): ") + failed->what());
        co_return Outcome::kCredentialsRejected;
      }
      log_line("[feishu]", std::string("ws 协商失败,重连: ") + failed->what());
      co_return Outcome::kRetry;
    }
    // 2. Dial, within 20 seconds.
    auto ex = co_await asio::this_coro::executor;
    const auto open_url = split_url(env_.open_url);
    // Built outside the co_await: GCC 12 frees a conditional's temporary twice there.
    const std::string fallback_host = open_url ? open_url->host : std::string();
    Dialed d;
    std::string dial_failure;
    try {
      asio::steady_timer limit(ex, 20s);
      auto won = co_await (dial_outcome(endpoint.url, fallback_host, env_.env) || limit.async_wait(asio::use_awaitable));
      if (won.index() == 1) throw AppError::io("ws 握手超时(20s)");
      DialOutcome outcome = std::get<0>(std::move(won));
      dial_failure = std::move(outcome.failure);
      d = std::move(outcome.dialed);
    } catch (const std::exception& e) {
      dial_failure = e.what();
    }
    if (!dial_failure.empty()) {
      log_line("[feishu]", "ws 连接失败,重连: " + dial_failure);
      co_return Outcome::kRetry;
    }
    // 3-4. Connected; the bot's own identity.
    report("connected");
    service_id_ = ws_service_id(endpoint.url);
    const uint64_t max_ping = static_cast<uint64_t>(env_.max_ping_interval.count());
    ping_period_ = std::chrono::seconds(std::clamp<uint64_t>(endpoint.ping_interval, 1, max_ping));
    watchdog_limit_ = 2 * std::min<uint64_t>(endpoint.ping_interval, max_ping);
    std::string token_failure;
    try {
      const std::string token = co_await env_.api->fetch_tenant_access_token(client_, app_.app_id, app_.app_secret, now_seconds());
      try {
        own_open_id_ = co_await env_.api->lookup_bot_open_id(client_, app_.app_id, token);
      } catch (const std::exception& e) {
        log_line("[feishu]", std::string("取 bot open_id 失败,本连接群聊@触发将失效(私聊不受影响): ") + e.what());
      }
    } catch (const std::exception& e) {
      token_failure = e.what();
    }
    if (!token_failure.empty()) {
      log_line("[feishu]", "取 token 失败,无法判定 bot open_id(群@触发失效,私聊不受影响): " + token_failure);
    }
    if (d.secure) co_return co_await frames(d.secure, d.tls);
    co_return co_await frames(d.plain, nullptr);
  }

 private:
  template <class Ws>
  asio::awaitable<Outcome> frames(std::shared_ptr<Ws> ws, std::shared_ptr<void> keep) {
    auto ex = co_await asio::this_coro::executor;
    auto inbox = std::make_shared<Inbox>(ex, 16);
    auto clock = std::make_shared<asio::steady_timer>(ex);
    auto ended = std::make_shared<Ended>(ex, 2);
    auto count_out = [ended](std::exception_ptr) { ended->try_send(boost::system::error_code()); };
    asio::co_spawn(ex, read_frames(ws, inbox, std::move(keep)), count_out);
    asio::co_spawn(ex, tick_frames(inbox, clock), count_out);
    Outcome out = co_await loop(*ws, *inbox);
    // A helper waiting to send into the full queue is woken only by a cancel (closing the
    // queue wakes receivers, not senders); the close fails any send after it, the cancelled
    // clock ends the ticker and the closed socket the reader's read.
    inbox->cancel();
    inbox->close();
    clock->cancel();
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().close(ec);
    for (int i = 0; i < 2; ++i) co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return out;
  }

  template <class Ws>
  asio::awaitable<bool> write(Ws& ws, std::string bytes) {
    auto written = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(written);
  }

  template <class Ws>
  asio::awaitable<Outcome> loop(Ws& ws, Inbox& inbox) {
    auto next_ping = std::chrono::steady_clock::now();  // the first ping at the first tick
    uint64_t ticks = 0, last_binary = now_seconds();
    bool any_binary = false;
    FragmentBuffer fragments;
    while (true) {
      if (!running_->load()) co_return Outcome::kStopped;
      auto received = co_await inbox.async_receive(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(received)) co_return Outcome::kRetry;
      Incoming in = std::move(std::get<1>(received));
      if (in.tick) {
        expire_fragments(fragments, ++ticks);
        const uint64_t now = now_seconds();
        if (now - std::min(now, last_binary) > watchdog_limit_) {
          log_line("[feishu]", "看门狗判死(久未收到服务端帧),重连");
          co_return Outcome::kRetry;
        }
        if (std::chrono::steady_clock::now() >= next_ping) {
          next_ping += ping_period_;
          std::string ping = encode_feishu_frame(feishu_ping_frame(service_id_));
          const bool ok = co_await write(ws, std::move(ping));
          if (!ok) {
            log_line("[feishu]", "发送 ping 失败,重连");
            co_return Outcome::kRetry;
          }
        }
        continue;
      }
      if (in.ec) {
        if (in.ec == websocket::error::closed || in.ec == asio::error::eof || in.ec == asio::ssl::error::stream_truncated) {
          co_return any_binary ? Outcome::kRetryNow : Outcome::kRetry;
        }
        log_line("[feishu]", "ws 读错误,重连: " + in.ec.message());
        co_return Outcome::kRetry;
      }
      if (!in.binary) continue;
      last_binary = now_seconds();
      any_binary = true;
      std::vector<std::string> replies;
      handle_feishu_frame(
          in.data,
          [&replies](std::string bytes) {
            replies.push_back(std::move(bytes));
            return true;
          },
          fragments, ticks, own_open_id_, seen_, sink_);
      for (size_t i = 0; i < replies.size(); ++i) {
        const bool ok = co_await write(ws, std::move(replies[i]));
        if (!ok) co_return Outcome::kRetry;
      }
    }
  }

  FeishuConnectionEnv& env_;
  const store::FeishuCredentials& app_;
  http::Client& client_;
  RecentEventIds& seen_;
  std::shared_ptr<std::atomic<bool>> running_;
  BotSink sink_;
  int32_t service_id_ = 0;
  std::chrono::seconds ping_period_{120};  // the platform's interval, at least 1 s
  uint64_t watchdog_limit_ = 240;
  std::string own_open_id_;
};

}  // namespace

WsEndpoint feishu_ws_endpoint_response(const Json& answer) {
  int64_t code = -1;
  if (answer.is_object()) {
    auto c = answer.find("code");
    if (c != answer.end() && c->is_number_integer() &&
        !(c->is_number_unsigned() && c->get<uint64_t>() > uint64_t(INT64_MAX))) {
      code = c->get<int64_t>();
    }
  }
  if (code != 0) throw AppError::io("飞书 ws endpoint 暂时失败 code=" + std::to_string(code));
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) throw AppError::io("ws endpoint 缺 data");
  auto url = data->find("URL");
  if (url == data->end() || !url->is_string()) throw AppError::io("ws endpoint 缺 URL");
  WsEndpoint e;
  e.url = url->get<std::string>();
  auto cfg = data->find("ClientConfig");
  if (cfg != data->end() && cfg->is_object()) {
    auto ping = cfg->find("PingInterval");
    if (ping != cfg->end() && ping->is_number_integer() && (ping->is_number_unsigned() || ping->get<int64_t>() >= 0)) {
      e.ping_interval = ping->get<uint64_t>();
    }
  }
  return e;
}

int32_t ws_service_id(std::string_view url) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos || url.find("://") == std::string_view::npos) return 0;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, 11) == "service_id=") {
      std::string_view v = pair.substr(11);
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      int32_t out = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      return ec == std::errc() && end == v.data() + v.size() && !v.empty() ? out : 0;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return 0;
}

std::chrono::milliseconds feishu_backoff_delay(uint32_t attempt) {
  const uint64_t shifted = uint64_t{1000} << std::min<uint32_t>(attempt, 20);
  return std::chrono::milliseconds(std::min<uint64_t>(shifted, 30000));
}

void ConnectionStates::set(const std::string& bot_id, const std::string& state) {
  std::lock_guard lock(mu_);
  states_[bot_id] = state;
}

std::map<std::string, std::string> ConnectionStates::snapshot() const {
  std::lock_guard lock(mu_);
  return states_;
}

namespace {

asio::awaitable<bool> run_on_strand(FeishuConnectionEnv env, store::BotCredentials creds,
                                    std::shared_ptr<std::atomic<bool>> running, BotSink sink) {
  const auto* f = std::get_if<store::FeishuCredentials>(&creds);
  if (!f) co_return false;
  const store::FeishuCredentials app = *f;
  auto report = [&env](const std::string& state) {
    if (env.states) env.states->set(env.bot_id, state);
    if (!env.events) return;
    nlohmann::ordered_json payload;
    payload["botId"] = env.bot_id;
    payload["state"] = state;
    try {
      env.events->emit_ordered("bot/connection", payload);
    } catch (const std::exception& e) {
      log_line("[feishu]", std::string("bot/connection not sent: ") + e.what());
    }
  };
  if (!env.sleep) {
    env.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      co_await timer.async_wait(asio::use_awaitable);
    };
  }
  http::Client client(co_await asio::this_coro::executor);
  RecentEventIds seen(512);
  uint32_t attempts = 0;
  while (true) {
    if (!running->load()) break;
    report("reconnecting");
    Connection conn(env, app, client, seen, running, sink);
    const Outcome out = co_await conn.run(report);
    if (out == Outcome::kStopped) break;
    if (out == Outcome::kCredentialsRejected) {
      report("disconnected");
      co_return true;
    }
    if (out == Outcome::kRetryNow) {
      attempts = 0;
      continue;
    }
    report("reconnecting");
    if (attempts < UINT32_MAX) ++attempts;
    const auto delay = feishu_backoff_delay(attempts);
    for (std::chrono::milliseconds slept{0}; slept < delay && running->load(); slept += 200ms) {
      co_await env.sleep(200ms);
    }
  }
  report("disconnected");
  co_return false;
}

}  // namespace

asio::awaitable<bool> feishu_run_inbound(FeishuConnectionEnv env, store::BotCredentials creds,
                                         std::shared_ptr<std::atomic<bool>> running, BotSink sink) {
  // The socket, the queue, the clock and the connection's state are reached by the reader,
  // the ticker and the loop: one strand serialises them whichever io thread runs them.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_on_strand(std::move(env), std::move(creds), std::move(running), std::move(sink)),
                                    asio::use_awaitable);
}

namespace {

class FeishuDriver final : public BotDriver {
 public:
  explicit FeishuDriver(FeishuConnectionEnv env) : env_(std::move(env)) {}
  std::string_view kind() const override { return "feishu"; }
  asio::awaitable<bool> run_inbound(store::BotCredentials creds, std::shared_ptr<std::atomic<bool>> running,
                                    BotSink sink) override {
    return feishu_run_inbound(env_, std::move(creds), std::move(running), std::move(sink));
  }
  asio::awaitable<void> send(store::BotCredentials creds, std::string target, std::string text) override {
    return env_.api->send_text(std::move(creds), std::move(target), std::move(text));
  }

 private:
  FeishuConnectionEnv env_;
};

}  // namespace

std::unique_ptr<BotDriver> make_feishu_driver(FeishuConnectionEnv env) {
  return std::make_unique<FeishuDriver>(std::move(env));
}

}  // namespace tw::bots
