// The request goes over plain HTTP to the loopback server the OpenCode driver started;
// any failure only empties the list.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "drivers/opencode/opencode.h"
#include "platform/sockets.h"

namespace tw::opencode {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::json;

struct Url {
  std::string host;
  std::string port;
  std::string path;  // without trailing slashes
};

// "http://host:port/prefix/" → parts. Only plain HTTP: the server is a local child.
std::optional<Url> parse_http_url(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  Url out;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    out.port = rest.starts_with(":") ? std::string(rest.substr(1)) : "80";
  } else {
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    out.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
  }
  if (out.host.empty() || out.port.empty()) return std::nullopt;
  out.path = std::string(path);
  return out;
}

class OpencodeSessionFiles : public driver::SessionFiles {
 public:
  const std::optional<std::string>* session_id(const store::Task& t) const override {
    return &t.opencode_session_id;
  }
  void set_session_id(store::Conn& c, store::CliKind, int64_t task_id, const std::string& id) const override {
    store::set_opencode_session_id(c, task_id, id);
  }

  asio::awaitable<std::vector<driver::OutsideSession>> outside_sessions(dispatch::App& app, store::CliKind,
                                                                       std::string folder,
                                                                       driver::SameFolder) const override {
    auto h = app.try_state<SessionListHooks>();
    SessionListHooks hooks = h ? *h : SessionListHooks{};
    if (!hooks.opencode_base_url) co_return std::vector<driver::OutsideSession>{};
    std::string base;
    try {
      base = co_await hooks.opencode_base_url(folder);
    } catch (const std::exception&) {
      // A server that cannot start lists nothing; its own start-up reported why.
      co_return std::vector<driver::OutsideSession>{};
    }
    std::string authorization = hooks.opencode_authorization ? hooks.opencode_authorization(base) : std::string();
    auto body = co_await http_get_body(base, "/session", std::chrono::seconds(30), authorization);
    if (!body) co_return std::vector<driver::OutsideSession>{};
    co_return outside_sessions_from_body(*body);
  }
};

}  // namespace

std::optional<ListedSession> read_listed_session(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id");
  if (id == v.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  ListedSession s{id->get<std::string>(), {}, 0};
  if (auto t = v.find("title"); t != v.end() && t->is_string()) s.title = t->get<std::string>();
  if (auto time = v.find("time"); time != v.end() && time->is_object()) {
    auto u = time->find("updated");
    if (u != time->end() && u->is_number_integer() && !(u->is_number_unsigned() && u->get<uint64_t>() > INT64_MAX)) {
      s.updated_ms = u->get<int64_t>();
    }
  }
  return s;
}

std::vector<driver::OutsideSession> outside_sessions_from_body(std::string_view body) {
  std::vector<driver::OutsideSession> out;
  Json v = tw::json::parse_limited<Json>(body, false);
  if (v.is_discarded() || !v.is_array()) return out;
  for (const auto& e : v) {
    auto s = read_listed_session(e);
    if (!s) continue;
    driver::OutsideSession o;
    o.session_id = std::move(s->id);
    o.title = std::move(s->title);
    o.only_given_title_searched = true;
    o.updated_ms = s->updated_ms;
    out.push_back(std::move(o));
  }
  return out;
}

asio::awaitable<std::optional<std::string>> http_get_body(std::string base_url, std::string path,
                                                          std::chrono::milliseconds timeout,
                                                          std::string authorization) {
  auto url = parse_http_url(base_url);
  if (!url) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(url->host, url->port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::nullopt;
  beast::tcp_stream stream(ex);
  stream.expires_after(timeout);
  auto [cec, ep] = co_await platform::connect_cloexec(stream, endpoints);
  if (cec) co_return std::nullopt;
  http::request<http::empty_body> req{http::verb::get, url->path + path, 11};
  req.set(http::field::host, url->host + ":" + url->port);
  req.set(http::field::accept, "application/json");
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::nullopt;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  auto [rdec, rn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  if (rdec) co_return std::nullopt;
  co_return parser.get().body();
}

std::shared_ptr<const driver::SessionFiles> OpencodeAgent::session_files() const {
  static const auto files = std::make_shared<const OpencodeSessionFiles>();
  return files;
}

}  // namespace tw::opencode
