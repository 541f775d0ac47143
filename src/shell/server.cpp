// The loopback server. One coroutine per TCP connection reads HTTP requests; an
// authorised upgrade on /ipc becomes a WsSession whose writes are queued on its strand,
// so replies and broadcast events leave in the order they were produced.
#include <openssl/crypto.h>
#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <fstream>
#include <mutex>

#include "core/core.h"
#include "shell/assets.h"
#include "shell/frame.h"
#include "shell/shell.h"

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

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      return std::string(part.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    header = header.substr(semi + 1);
  }
  return std::nullopt;
}

bool same_secret(std::string_view a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool is_under(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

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
      : io(io), acceptor(asio::make_strand(io)), on_call(std::move(handler)) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  CallHandler on_call;
  std::string token = make_secret();
  uint16_t port = 0;

  std::mutex sessions_mu;
  std::vector<std::weak_ptr<WsSession>> sessions;

  std::mutex dirs_mu;
  std::vector<fs::path> asset_dirs;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  void broadcast(std::string message);
  std::optional<fs::path> allowed_asset(const std::string& raw);
};

// One connected page. Every operation on the stream runs on the socket's strand.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream stream, std::shared_ptr<Server::Impl> server)
      : ws_(std::move(stream)), server_(std::move(server)) {}

  asio::awaitable<void> run(http::request<http::string_body> req) {
    ws_.read_message_max(kMaxMessage);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [ec] = co_await ws_.async_accept(req, kTuple);
    if (ec) co_return;
    {
      std::lock_guard lock(server_->sessions_mu);
      std::erase_if(server_->sessions, [](auto& w) { return w.expired(); });
      server_->sessions.push_back(weak_from_this());
    }
    log_line("[shell]", "page connected");
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws_.async_read(buffer, kTuple);
      if (rec) break;
      std::string data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      on_message(std::move(data), ws_.got_binary());
    }
    closed_ = true;
  }

  // Queues one text frame; safe from any thread.
  void send(std::string message) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
      if (self->closed_) return;
      self->queue_.push_back(std::move(m));
      if (!self->writing_) self->write_next();
    });
  }

  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->queue_.pop_front();
                      if (ec || self->queue_.empty()) {
                        self->writing_ = false;
                        if (ec) self->queue_.clear();
                        return;
                      }
                      self->write_next();
                    });
  }

  void answer(const Json& id, bool ok, Json value) {
    send(dump(Json{{"id", id}, {ok ? "ok" : "err", std::move(value)}}));
  }

  void on_message(std::string data, bool binary) {
    auto frame = read_call_frame(data, binary);
    if (auto* bad = std::get_if<FrameError>(&frame)) return answer(bad->id, false, std::move(bad->text));
    auto& read = std::get<CallFrame>(frame);
    dispatch::CommandCall call;
    call.name = std::move(read.cmd);
    call.args = std::move(read.args);
    call.bytes = std::move(read.bytes);
    call.reply = [self = shared_from_this(), id = std::move(read.id)](bool ok, Json value) {
      self->answer(id, ok, std::move(value));
    };
    server_->on_call(std::move(call));
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Server::Impl> server_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

void Server::Impl::broadcast(std::string message) {
  std::lock_guard lock(sessions_mu);
  for (auto& weak : sessions) {
    if (auto s = weak.lock()) s->send(message);
  }
}

std::optional<fs::path> Server::Impl::allowed_asset(const std::string& raw) {
  std::error_code ec;
  fs::path p = fs::canonical(fs::path(raw), ec);  // resolves links: none may lead out
  if (ec || !fs::is_regular_file(p, ec)) return std::nullopt;
  std::lock_guard lock(dirs_mu);
  for (const auto& dir : asset_dirs) {
    if (is_under(p, dir)) return p;
  }
  return std::nullopt;
}

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      continue;
    }
    auto exec = socket.get_executor();
    asio::co_spawn(exec, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::serve(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const std::string host_ip = "127.0.0.1:" + std::to_string(port);
  const std::string host_name = "localhost:" + std::to_string(port);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1u << 20);
    stream.expires_after(std::chrono::seconds(60));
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
    auto query_token = query_param(target, "token");
    auto cookie_token = cookie_value(req[http::field::cookie], "tw_token");
    bool by_query = query_token && same_secret(*query_token, token);
    bool authorised = by_query || (cookie_token && same_secret(*cookie_token, token));
    if (!authorised) {
      co_await send(reply(http::status::unauthorized, "unauthorized", "text/plain"));
      co_return;
    }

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
      auto file = raw ? allowed_asset(*raw) : std::nullopt;
      if (!file) {
        if (!co_await send(reply(http::status::not_found, "not found", "text/plain"))) co_return;
        continue;
      }
      http::file_body::value_type body;
      beast::error_code fec;
      body.open(file->c_str(), beast::file_mode::scan, fec);
      if (fec) {
        if (!co_await send(reply(http::status::not_found, "not found", "text/plain"))) co_return;
        continue;
      }
      http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                          std::make_tuple(http::status::ok, req.version())};
      res.set(http::field::content_type, content_type_for(file->string()));
      res.set("X-Content-Type-Options", "nosniff");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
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
    auto res = reply(http::status::ok, br ? std::string(asset->brotli) : *asset->plain,
                     asset->content_type);
    if (br) res.set(http::field::content_encoding, "br");
    res.set(http::field::vary, "Accept-Encoding");
    res.set(http::field::cache_control,
            lookup.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    if (by_query) {
      res.set(http::field::set_cookie, "tw_token=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    }
    if (req.method() == http::verb::head) res.body().clear();
    res.prepare_payload();
    if (!co_await send(std::move(res))) co_return;
  }
}

Server::Server(asio::io_context& io, CallHandler on_call, uint16_t port)
    : impl_(std::make_shared<Impl>(io, std::move(on_call))) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
}

Server::~Server() { stop(); }

uint16_t Server::port() const { return impl_->port; }
const std::string& Server::token() const { return impl_->token; }
std::string Server::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

void Server::emit(std::string_view name, nlohmann::json payload) {
  impl_->broadcast(dump(Json{{"event", name}, {"payload", std::move(payload)}}));
}

void Server::emit_text(std::string_view name, std::string payload_json) {
  // The payload is already JSON; only the name needs escaping.
  impl_->broadcast("{\"event\":" + dump(Json(name)) + ",\"payload\":" + payload_json + "}");
}

void Server::allow_asset_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  if (ec) return;
  std::lock_guard lock(impl_->dirs_mu);
  impl_->asset_dirs.push_back(canon);
}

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
