// The request goes over plain HTTP to the loopback server the OpenCode driver started;
// any failure only empties the list.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "dispatch/blocking.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "drivers/launch/cli_path.h"
#include "drivers/opencode/cli.h"
#include "drivers/opencode/opencode.h"
#include "platform/sockets.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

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

  bool outside_session_id(store::CliKind, std::string_view id) const override { return is_opencode_session_id(id); }

  // The sessions of the folder's server (the program's own database of that folder), then
  // those the user ran with their own `opencode` there, which its CLI keeps in the user's
  // database.
  asio::awaitable<std::vector<driver::OutsideSession>> outside_sessions(dispatch::App& app, store::CliKind,
                                                                       std::string folder,
                                                                       driver::SameFolder same) const override {
    std::vector<driver::OutsideSession> out = co_await server_sessions(app, folder);
    std::set<std::string> seen;
    for (const auto& o : out) seen.insert(o.session_id);
    for (auto& s : co_await user_database_sessions(app, folder)) {
      if (!same(s.directory) || !seen.insert(s.id).second) continue;
      driver::OutsideSession o;
      o.session_id = std::move(s.id);
      o.title = std::move(s.title);
      o.only_given_title_searched = true;
      o.updated_ms = s.updated_ms;
      out.push_back(std::move(o));
    }
    co_return out;
  }

  // A session of the user's own database is copied into the folder's, where the task's
  // turns (the folder's server) look for it.
  void prepare_import(dispatch::App& app, store::CliKind, const std::string& folder,
                      const std::vector<std::string>& ids) const override {
    auto driver = app.try_state<OpencodeDriver>();
    if (!driver || !driver->services().pool) throw driver::family_unavailable(store::CliKind::kOpencode, "import_sessions");
    const OpencodeServices& services = driver->services().pool->services();
    adopt_user_opencode_sessions({services.store, services.data_dir, services.base_env, kCliLimit}, folder, ids);
  }

 private:
  static constexpr std::chrono::seconds kCliLimit{60};

  static asio::awaitable<std::vector<driver::OutsideSession>> server_sessions(dispatch::App& app, std::string folder) {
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
    if (hooks.opencode_done_reading) hooks.opencode_done_reading(folder);
    if (!body) co_return std::vector<driver::OutsideSession>{};
    co_return outside_sessions_from_body(*body);
  }

  // The user's own database, as `opencode session list` run in the folder reads it. Any
  // failure lists nothing and says why on standard error.
  static asio::awaitable<std::vector<ListedSession>> user_database_sessions(dispatch::App& app, std::string folder) {
    auto driver = app.try_state<OpencodeDriver>();
    if (!driver || !driver->services().pool) co_return std::vector<ListedSession>{};
    const OpencodeServices& services = driver->services().pool->services();
    auto list = [store = services.store, base_env = services.base_env, folder]() -> std::vector<ListedSession> {
      std::optional<std::string> configured;
      {
        auto conn = store.lock();
        configured = store::get_cli_path(*conn, store::CliKind::kOpencode);
      }
      std::optional<std::string_view> configured_view;
      if (configured) configured_view = *configured;
      std::string exe =
          cli_path::resolve_cli_binary(opencode::kOpencodeCli, configured_view).string();
      CliRun run = run_opencode_cli(exe, opencode_session_list_args(), {}, folder, kCliLimit, base_env);
      if (run.exit_code != 0) {
        throw AppError::internal("opencode session list 失败(exit=" + std::to_string(run.exit_code) + ")");
      }
      return listed_opencode_sessions(run.out);
    };
    try {
      co_return co_await dispatch::on_blocking(app, list);
    } catch (const std::exception& e) {
      log_line("[import_sessions]", std::string("OpenCode 自己的会话未列出: ") + e.what());
      co_return std::vector<ListedSession>{};
    }
  }
};

}  // namespace

std::optional<ListedSession> read_listed_session(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id");
  if (id == v.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  ListedSession s{id->get<std::string>(), {}, 0, {}};
  if (auto t = v.find("title"); t != v.end() && t->is_string()) s.title = t->get<std::string>();
  if (auto time = v.find("time"); time != v.end() && time->is_object()) {
    auto u = time->find("updated");
    if (u != time->end() && u->is_number_integer() && !(u->is_number_unsigned() && u->get<uint64_t>() > INT64_MAX)) {
      s.updated_ms = u->get<int64_t>();
    }
  }
  return s;
}

std::vector<std::string> opencode_session_list_args() { return {"session", "list", "--format", "json", "--pure"}; }

std::vector<ListedSession> listed_opencode_sessions(std::string_view out) {
  std::vector<ListedSession> sessions;
  Json v = tw::json::parse_limited<Json>(out, false);
  if (!v.is_array()) return sessions;
  for (const auto& e : v) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    ListedSession s{id->get<std::string>(), {}, 0, {}};
    if (auto t = e.find("title"); t != e.end() && t->is_string()) s.title = t->get<std::string>();
    if (auto u = e.find("updated"); u != e.end() && u->is_number_integer() &&
                                    !(u->is_number_unsigned() && u->get<uint64_t>() > INT64_MAX)) {
      s.updated_ms = u->get<int64_t>();
    }
    if (auto d = e.find("directory"); d != e.end() && d->is_string()) s.directory = d->get<std::string>();
    sessions.push_back(std::move(s));
  }
  return sessions;
}

bool is_opencode_session_id(std::string_view id) {
  constexpr std::string_view kPrefix = "ses_";
  if (!id.starts_with(kPrefix) || id.size() == kPrefix.size() || id.size() > 64) return false;
  return std::all_of(id.begin() + kPrefix.size(), id.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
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
