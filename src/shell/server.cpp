// The loopback server. One coroutine per TCP connection reads HTTP requests; an
// authorised upgrade on /ipc becomes a WsSession whose writes are queued on its strand,
// so replies and broadcast events leave in the order they were produced.
#include <sodium.h>
#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <sys/resource.h>

#include <deque>
#include <mutex>

#include "base/core/core.h"
#include "dispatch/lanes.h"
#include "platform/sockets.h"
#include "shell/asset_dirs.h"
#include "shell/assets.h"
#include "shell/conn_limits.h"
#include "shell/frame.h"
#include "shell/shell.h"
#include "shell/ws_connection.h"

namespace tw::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Byte bodies (files, clipboard, images) travel over the socket; keep one message bounded.
constexpr size_t kMaxMessage = 64u << 20;
// A connection must send each whole request within this; an idle keep-alive one is shut
// after it. Only an authorised WebSocket may stay open longer.
constexpr auto kRequestTime = std::chrono::seconds(5);
// An authorised /asset answer (a video, say) may take long to read.
constexpr auto kAssetWriteTime = std::chrono::minutes(10);
// How long the accept loop rests when the process is out of descriptors, instead of
// retrying at once and spinning.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(25);

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

std::optional<std::string> query_param(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

bool same_secret(std::string_view a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

std::string make_secret() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source for the launch secret");
    }
    got += static_cast<size_t>(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

class WsSession;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // The acceptor lives on a strand: stop() closes it from another thread, and a close that
  // races the loop re-arming its accept corrupts the reactor's descriptor state.
  Impl(asio::io_context& io, CallHandler handler)
      : io(io), acceptor(asio::make_strand(io)), on_call(std::move(handler)),
        limiter(limits_for_fd_limit(soft_fd_limit())) {}

  static uint64_t soft_fd_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1024;
    return r.rlim_cur;
  }

  asio::io_context& io;
  tcp::acceptor acceptor;
  CallHandler on_call;
  std::string token = make_secret();
  uint16_t port = 0;

  std::mutex sessions_mu;
  std::vector<std::weak_ptr<WsSession>> sessions;
  std::atomic<size_t> max_backlog{WsConnection::Limits{}.max_backlog};

  AssetDirs asset_dirs;
  ConnectionLimiter limiter;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<beast::tcp_stream> stream, uint64_t conn_id);
  void broadcast(std::string head, std::string body, std::string tail);
  std::string page_policy() const;
};

// The pieces of one answer. Each piece is held until the next one (or the end) comes, so
// the last frame carries the closing brace with the last rows, and every frame but the
// last is as large as the pieces the body cuts.
class AnswerStream : public dispatch::ReplyStream {
 public:
  AnswerStream(std::shared_ptr<WsConnection> conn, std::string head)
      : conn_(std::move(conn)), head_(std::move(head)), id_(conn_->new_message_id()) {}

  void part(std::string text) override {
    if (pending_) send(WsConnection::Piece::kMiddle, std::move(*pending_), {});
    pending_ = std::move(text);
  }
  bool started() const override { return pending_.has_value() || sent_any_; }
  bool sent_any() const { return sent_any_; }

  void end() {
    send(WsConnection::Piece::kLast, pending_ ? std::move(*pending_) : std::string(), "}");
    pending_.reset();
  }
  // A failure after the first rows have left cannot be answered as a failure of the call:
  // the page would take the rows for the answer. The connection ends instead, which the
  // page treats as every open call failing, and it reconnects.
  void abort(const std::string& why) {
    log_line("[shell]", "answer cut short, connection ended: " + why);
    pending_.reset();
    conn_->abort_with_internal_error();
  }

 private:
  void send(WsConnection::Piece piece, std::string body, std::string tail) {
    if (sent_any_) return conn_->send_piece(id_, piece, {}, std::move(body), std::move(tail));
    sent_any_ = true;
    // Nothing left before the end: the whole answer is one message after all.
    if (piece == WsConnection::Piece::kLast) return conn_->send_parts(std::move(head_), std::move(body), std::move(tail));
    conn_->send_piece(id_, WsConnection::Piece::kFirst, std::move(head_), std::move(body), std::move(tail));
  }

  std::shared_ptr<WsConnection> conn_;
  std::string head_;
  uint64_t id_;
  std::optional<std::string> pending_;
  bool sent_any_ = false;
};

// One connected page. The upgrade handshake is the library's; after it the connection's
// own framing carries the messages (one frame each, queued writes leaving together).
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream stream, std::shared_ptr<Server::Impl> server)
      : ws_(std::move(stream)), server_(std::move(server)) {}

  asio::awaitable<void> run(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [ec] = co_await ws_.async_accept(req, kTuple);
    if (ec) co_return;
    WsConnection::Limits limits;
    limits.max_message = kMaxMessage;
    limits.max_backlog = server_->max_backlog;
    conn_ = std::make_shared<WsConnection>(ws_.next_layer().release_socket(), limits);
    {
      std::lock_guard lock(server_->sessions_mu);
      std::erase_if(server_->sessions, [](auto& w) { return w.expired(); });
      server_->sessions.push_back(weak_from_this());
    }
    log_line("[shell]", "page connected");
    co_await conn_->run([this](std::string data, bool binary) { on_message(std::move(data), binary); });
  }

  // Queues one text frame; safe from any thread.
  void send(std::string message) {
    if (conn_) conn_->send(std::move(message));
  }
  void send_parts(std::string head, std::string body, std::string tail) {
    if (conn_) conn_->send_parts(std::move(head), std::move(body), std::move(tail));
  }

  void close() {
    if (conn_) conn_->close();
    else asio::post(ws_.get_executor(), [self = shared_from_this()] { beast::get_lowest_layer(self->ws_).close(); });
  }

 private:
  // {"id":<id>,"ok":<value>} or {"id":<id>,"err":<text>}; a text answer is sent from where
  // it lies, between the two small parts around it.
  void answer(const Json& id, bool ok, dispatch::Reply value) {
    std::string head = "{\"id\":" + dump(id) + (ok ? ",\"ok\":" : ",\"err\":");
    send_parts(std::move(head), std::move(value).dump(), "}");
  }

  void on_message(std::string data, bool binary) {
    auto frame = read_call_frame(data, binary);
    if (auto* bad = std::get_if<FrameError>(&frame)) return answer(bad->id, false, std::move(bad->text));
    auto& read = std::get<CallFrame>(frame);
    dispatch::CommandCall call;
    call.name = std::move(read.cmd);
    call.args = std::move(read.args);
    call.bytes = std::move(read.bytes);
    // Made when the body asks for it; the reply then only ends what its pieces began.
    auto stream = std::make_shared<std::shared_ptr<AnswerStream>>();
    call.open_stream = [conn = conn_, stream, id = read.id]() -> std::shared_ptr<dispatch::ReplyStream> {
      if (!conn) return nullptr;
      if (!*stream) *stream = std::make_shared<AnswerStream>(conn, "{\"id\":" + dump(id) + ",\"ok\":");
      return *stream;
    };
    call.reply = [self = shared_from_this(), id = std::move(read.id), stream](bool ok, dispatch::Reply value) {
      if (auto& st = *stream; st && st->started()) {
        if (ok && value.is_streamed()) return st->end();
        if (st->sent_any()) return st->abort(ok ? "the body answered again" : value.dump());
        // Nothing has left yet: the failure is answered as any other.
      }
      self->answer(id, ok, std::move(value));
    };
    server_->on_call(std::move(call), lane_);
  }

  websocket::stream<beast::tcp_stream> ws_;  // the handshake only
  std::shared_ptr<Server::Impl> server_;
  std::shared_ptr<WsConnection> conn_;
  std::shared_ptr<dispatch::CallLane> lane_ = dispatch::make_call_lane();
};

void Server::Impl::broadcast(std::string head, std::string body, std::string tail) {
  std::vector<std::shared_ptr<WsSession>> live;
  {
    std::lock_guard lock(sessions_mu);
    for (auto& weak : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (size_t i = 0; i < live.size(); ++i) {
    if (i + 1 == live.size()) live[i]->send_parts(std::move(head), std::move(body), std::move(tail));
    else live[i]->send_parts(head, body, tail);
  }
}

// The page may run only its own bundle and talk only to this server: agent output is
// rendered into it, and nothing in that output may load or run anything.
std::string Server::Impl::page_policy() const {
  const std::string p = std::to_string(port);
  return "default-src 'self'; script-src 'self'; connect-src 'self' ws://127.0.0.1:" + p + " ws://localhost:" + p +
         "; img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:;"
         " style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; form-action 'none';"
         " frame-ancestors 'none'";
}

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer rest(acceptor.get_executor());
  bool out_of_descriptors = false;
  for (;;) {
    tcp::socket socket(asio::make_strand(io));
    const boost::system::error_code ec = co_await platform::accept_cloexec(acceptor, socket);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      // Plain errno values: the accept errors come from the system category.
      const int err = ec.value();
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (!out_of_descriptors) log_line("[shell]", "accept failed (" + ec.message() + "); shedding idle connections");
        out_of_descriptors = true;
        if (auto close = limiter.take_oldest_pending()) close();
        rest.expires_after(kAcceptBackoff);
        co_await rest.async_wait(kTuple);
      }
      continue;
    }
    out_of_descriptors = false;
    auto exec = socket.get_executor();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    auto admission = limiter.admit([weak = std::weak_ptr(stream), exec] {
      asio::post(exec, [weak] {
        if (auto s = weak.lock()) s->close();
      });
    });
    for (auto& close : admission.evicted) close();
    if (!admission.admitted) {
      stream->close();
      continue;
    }
    asio::co_spawn(exec, serve(std::move(stream), admission.id), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::serve(std::shared_ptr<beast::tcp_stream> conn, uint64_t conn_id) {
  auto self = shared_from_this();
  struct Release {
    ConnectionLimiter& limiter;
    uint64_t id;
    ~Release() { limiter.release(id); }
  } release{limiter, conn_id};
  beast::tcp_stream& stream = *conn;
  // Answers and events are written whole and at once; Nagle's algorithm would hold the
  // tail of every message larger than a segment until the page's delayed ACK (~40 ms).
  beast::error_code nodelay_ec;
  stream.socket().set_option(tcp::no_delay(true), nodelay_ec);
  beast::flat_buffer buffer;
  const std::string host_ip = "127.0.0.1:" + std::to_string(port);
  const std::string host_name = "localhost:" + std::to_string(port);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1u << 20);
    stream.expires_after(kRequestTime);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    auto req = parser.release();
    const std::string target(req.target());
    const std::string_view path = path_of(target);

    auto reply = [&](http::status status, std::string body, std::string_view type)
        -> http::response<http::string_body> {
      http::response<http::string_body> res{status, req.version()};
      res.set(http::field::content_type, type);
      res.set("X-Content-Type-Options", "nosniff");
      res.set("Referrer-Policy", "no-referrer");
      // An answer to a URL that carried the secret is never kept by a cache.
      res.set(http::field::cache_control, "no-store");
      res.body() = std::move(body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return res;
    };
    auto send = [&](auto&& res) -> asio::awaitable<bool> {
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      co_return !wec && res.keep_alive();
    };

    // A page on another site could reach a loopback port through DNS rebinding; only our
    // own host names are served.
    std::string_view host = req[http::field::host];
    if (host != host_ip && host != host_name) {
      co_await send(reply(http::status::forbidden, "forbidden host", "text/plain"));
      co_return;
    }
    // The secret travels only in the URL of /ipc and /asset. It is never set as a cookie:
    // a browser sends a 127.0.0.1 cookie to every port of that host, so any other local
    // service the user opens would receive it.
    auto query_token = query_param(target, "token");
    const bool authorised = query_token && same_secret(*query_token, token);
    const bool needs_secret = path == "/ipc" || path == "/asset";
    if (needs_secret && !authorised) {
      co_await send(reply(http::status::unauthorized, "unauthorized", "text/plain"));
      co_return;
    }
    if (authorised) limiter.authorise(conn_id);

    if (path == "/ipc") {
      if (!websocket::is_upgrade(req)) {
        if (!co_await send(reply(http::status::bad_request, "websocket only", "text/plain"))) co_return;
        continue;
      }
      std::string_view origin = req[http::field::origin];
      if (!origin.empty() && origin != "http://" + host_ip && origin != "http://" + host_name) {
        co_await send(reply(http::status::forbidden, "forbidden origin", "text/plain"));
        co_return;
      }
      stream.expires_never();
      auto session = std::make_shared<WsSession>(std::move(stream), self);
      co_await session->run(std::move(req));
      co_return;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      if (!co_await send(reply(http::status::method_not_allowed, "method not allowed", "text/plain"))) co_return;
      continue;
    }

    if (path == "/asset") {
      auto raw = query_param(target, "path");
      UniqueFd fd = raw ? asset_dirs.open(*raw) : UniqueFd();
      http::file_body::value_type body;
      beast::error_code fec;
      if (fd) {
        beast::file file;
        file.native_handle(fd.release());
        body.reset(std::move(file), fec);
      }
      if (!body.is_open() || fec) {
        if (!co_await send(reply(http::status::not_found, "not found", "text/plain"))) co_return;
        continue;
      }
      http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                          std::make_tuple(http::status::ok, req.version())};
      res.set(http::field::content_type, content_type_for(*raw));
      res.set("X-Content-Type-Options", "nosniff");
      res.set("Referrer-Policy", "no-referrer");
      res.set(http::field::cache_control, "no-store");
      // A user's file is data, never part of the app: opened as a page (an .html or .svg)
      // it runs in a sandbox without the app's origin and without scripts.
      res.set("Content-Security-Policy", "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'");
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      stream.expires_after(kAssetWriteTime);
      if (!co_await send(std::move(res))) co_return;
      continue;
    }

    bool br = std::string_view(req[http::field::accept_encoding]).find("br") != std::string_view::npos;
    std::string_view lookup = path;
    auto asset = find_asset(lookup, !br);
    if (!asset && path.find('.') == std::string_view::npos) {
      lookup = "/index.html";  // client-side routes load the page
      asset = find_asset(lookup, !br);
    }
    if (!asset) {
      if (!co_await send(reply(http::status::not_found, "not found", "text/plain"))) co_return;
      continue;
    }
    auto res = reply(http::status::ok, br ? std::string(asset->brotli) : std::move(asset->plain),
                     asset->content_type);
    if (br) res.set(http::field::content_encoding, "br");
    res.set(http::field::vary, "Accept-Encoding");
    res.set(http::field::cache_control,
            lookup.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-store");
    if (asset->content_type.starts_with("text/html")) res.set("Content-Security-Policy", page_policy());
    if (req.method() == http::verb::head) res.body().clear();
    res.prepare_payload();
    if (!co_await send(std::move(res))) co_return;
  }
}

Server::Server(asio::io_context& io, CallHandler on_call, uint16_t port)
    : impl_(std::make_shared<Impl>(io, std::move(on_call))) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  platform::open_cloexec(impl_->acceptor, ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->acceptor.native_non_blocking(true);
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
}

Server::~Server() { stop(); }

uint16_t Server::port() const { return impl_->port; }
const std::string& Server::token() const { return impl_->token; }
std::string Server::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

namespace {
// {"event":<name>,"payload": — event names are ours, but escaped all the same.
std::string event_head(std::string_view name) { return "{\"event\":" + dump(Json(name)) + ",\"payload\":"; }
}  // namespace

void Server::emit(std::string_view name, nlohmann::json payload) {
  impl_->broadcast(event_head(name), dump(payload), "}");
}

void Server::emit_text(std::string_view name, std::string payload_json) {
  impl_->broadcast(event_head(name), std::move(payload_json), "}");
}

void Server::set_send_backlog_limit(size_t bytes) { impl_->max_backlog = bytes; }

bool Server::allow_asset_dir(const fs::path& dir) { return impl_->asset_dirs.allow(dir); }
bool Server::allow_asset_file(const fs::path& file) { return impl_->asset_dirs.allow_file(file); }

void Server::stop() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  std::lock_guard lock(impl_->sessions_mu);
  for (auto& w : impl_->sessions) {
    if (auto s = w.lock()) s->close();
  }
}

}  // namespace tw::shell
