// libcurl's multi interface on the Asio event loop: curl tells us which sockets to watch
// (socket callback) and when to wake it (timer callback); we wait on those sockets with
// stream descriptors that never own the descriptor, and hand readiness back with
// curl_multi_socket_action. Everything touching the multi handle runs on one strand.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "base/http/http.h"

namespace tw::http {

namespace {


void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Request request;
  ChunkHandler on_chunk;  // empty: the body is collected
  Response response;
  bool stopped_by_handler = false;
  bool chunks_pending = false;  // chunks were handed over since on_chunks_end last ran
  char error[CURL_ERROR_SIZE] = {};
  std::function<void(std::exception_ptr, Response)> done;

  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->on_chunk) {
    t->response.body.append(data, len);
    return len;
  }
  if (t->stopped_by_handler) return 0;
  bool go_on = true;
  t->chunks_pending = true;
  try {
    go_on = t->on_chunk(std::string_view(data, len));
  } catch (const std::exception& e) {
    log_line("http", std::string("chunk handler failed: ") + e.what());
    go_on = false;
  }
  if (!go_on) {
    t->stopped_by_handler = true;
    return 0;  // curl ends the exchange with a write error, which counts as done
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    t->response.status_text = std::string(rest);
  } else if ((line == "\r\n" || line == "\n") && (t->request.on_head || t->request.on_head_length)) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx answer is followed by the real one.
    if (status >= 200 && t->request.on_head) t->request.on_head(status, t->response.status_text);
    if (status >= 200 && t->request.on_head_length) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      std::optional<uint64_t> announced;
      if (length >= 0) announced = static_cast<uint64_t>(length);
      t->request.on_head_length(status, t->response.status_text, announced);
    }
  }
  return size * n;
}

bool host_is_loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr addr{};
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host_is_loopback(host);
}

namespace {
std::string percent_encode(std::string_view s, bool space_as_plus) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string encode_path_segment(std::string_view segment) { return percent_encode(segment, false); }
std::string encode_query_value(std::string_view value) { return percent_encode(value, true); }

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  struct Socket {
    std::unique_ptr<asio::posix::stream_descriptor> sd;
    int what = 0;
    bool reading = false;
    bool writing = false;
  };

  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    for (auto& [fd, sock] : sockets) {
      sock->sd->release();
    }
    for (auto& [easy, t] : transfers) curl_multi_remove_handle(multi, easy);
    transfers.clear();
    curl_multi_cleanup(multi);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    if (self->closing) return 0;
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets.find(fd);
      if (it != self->sockets.end()) {
        it->second->what = 0;
        it->second->sd->release();  // curl owns and closes the descriptor
        self->sockets.erase(it);
      }
      return 0;
    }
    auto& sock = self->sockets[fd];
    if (!sock) {
      sock = std::make_shared<Socket>();
      sock->sd = std::make_unique<asio::posix::stream_descriptor>(self->strand, fd);
    }
    sock->what = what;
    self->arm(fd, sock);
    return 0;
  }

  // With a low-speed limit curl moves its wake-up a second ahead after every read. A wait
  // already set for earlier is kept and, once it ends, waits on for the rest: cancelling it
  // would post an aborted handler (and wake another io thread) for every read.
  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (ms < 0 || self->closing) {
      self->wake_at.reset();
      self->timer.cancel();
      return 0;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    self->wake_at = at;
    if (self->waiting && self->timer.expiry() <= at) return 0;
    self->wait_until(at);
    return 0;
  }

  void wait_until(std::chrono::steady_clock::time_point at) {
    // Setting the expiry aborts a wait still pending; its handler sees a newer generation.
    timer.expires_at(at);
    const uint64_t generation = ++timer_generation;
    waiting = true;
    timer.async_wait([w = weak_from_this(), generation](boost::system::error_code ec) {
      auto s = w.lock();
      if (!s || generation != s->timer_generation) return;
      s->waiting = false;
      if (ec || !s->wake_at) return;
      if (*s->wake_at > std::chrono::steady_clock::now()) return s->wait_until(*s->wake_at);
      s->wake_at.reset();
      s->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& sock) {
    auto wait = [&](bool& busy, asio::posix::descriptor_base::wait_type type, int flag, int select) {
      if (!(sock->what & flag) || busy) return;
      busy = true;
      sock->sd->async_wait(type, [w = weak_from_this(), fd, sock, &busy, select](boost::system::error_code ec) {
        busy = false;
        auto s = w.lock();
        if (!s || ec || sock->what == 0) return;
        s->action(fd, select);
        auto it = s->sockets.find(fd);
        if (it != s->sockets.end() && it->second == sock) s->arm(fd, sock);
      });
    };
    wait(sock->reading, asio::posix::descriptor_base::wait_read, CURL_POLL_IN, CURL_CSELECT_IN);
    wait(sock->writing, asio::posix::descriptor_base::wait_write, CURL_POLL_OUT, CURL_CSELECT_OUT);
  }

  void action(curl_socket_t fd, int select) {
    int running = 0;
    curl_multi_socket_action(multi, fd, select, &running);
    for (auto& [easy, t] : transfers) {
      if (!t->chunks_pending) continue;
      t->chunks_pending = false;
      if (t->request.on_chunks_end) t->request.on_chunks_end();
    }
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      auto t = it->second;
      transfers.erase(it);
      curl_multi_remove_handle(multi, easy);
      finish(t, rc);
    }
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t->stopped_by_handler)) {
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
      if (t->response.status_text.empty()) t->response.status_text = std::to_string(t->response.status);
      t->done(nullptr, std::move(t->response));
      return;
    }
    std::string text = t->error[0] ? std::string(t->error) : curl_easy_strerror(rc);
    t->done(std::make_exception_ptr(TransportError(text, rc == CURLE_OPERATION_TIMEDOUT)), Response{});
  }

  void start(const std::shared_ptr<Transfer>& t) {
    CURL* e = curl_easy_init();
    t->easy = e;
    const Request& r = t->request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    if (r.follow_redirects) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (r.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout->count()));
    if (r.receive_buffer) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, *r.receive_buffer);
    if (r.idle_timeout) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.idle_timeout->count()));
    }
    // A proxy from the environment must never see loopback traffic (it would carry a
    // local server's password to another host, or simply fail).
    if (r.proxy && !r.direct) {
      curl_easy_setopt(e, CURLOPT_PROXY, r.proxy->c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    } else if (r.direct || is_loopback_url(r.url)) {
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    if (r.basic_auth) {
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(e, CURLOPT_USERPWD, r.basic_auth->c_str());
    }
    for (const auto& [name, value] : r.headers) t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    if (r.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
    }
    if (r.method != "GET" && !(r.method == "POST" && r.body)) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      if (r.method == "POST") curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L), curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    transfers[e] = t;
    curl_multi_add_handle(multi, e);
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    auto it = transfers.find(t->easy);
    if (it == transfers.end()) return;
    transfers.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    t->done(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), Response{});
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // When curl last asked to be woken, and whether a wait (of timer_generation) is set.
  std::optional<std::chrono::steady_clock::time_point> wake_at;
  bool waiting = false;
  uint64_t timer_generation = 0;
  CURLM* multi = nullptr;
  bool closing = false;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers;
};

Client::Client(asio::any_io_executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {}

Client::~Client() {
  // Pending exchanges end with operation_aborted; the multi handle goes with the last
  // handler that still holds the implementation.
  asio::post(impl_->strand, [impl = impl_] {
    impl->closing = true;
    std::vector<std::shared_ptr<Transfer>> pending;
    for (auto& [e, t] : impl->transfers) pending.push_back(t);
    for (auto& t : pending) impl->cancel(t);
    // Idle kept-alive connections stay watched until now; stop watching so the event
    // loop can finish, and let the multi handle close them when it goes.
    impl->timer.cancel();
    for (auto& [fd, sock] : impl->sockets) {
      sock->what = 0;
      sock->sd->release();
    }
    impl->sockets.clear();
  });
}

namespace {

asio::awaitable<Response> run(std::shared_ptr<Client::Impl> impl, Request request, ChunkHandler on_chunk) {
  auto initiate = [impl](auto handler, Request request, ChunkHandler on_chunk) {
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    t->on_chunk = std::move(on_chunk);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, impl->strand);
    auto shared = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
    t->done = [shared, ex](std::exception_ptr e, Response r) {
      asio::post(ex, [shared, e, r = std::move(r)]() mutable {
        if (!*shared) return;
        auto h = std::move(**shared);
        shared->reset();
        std::move(h)(e, std::move(r));
      });
    };
    if (slot.is_connected()) {
      slot.assign([impl, w = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
        asio::post(impl->strand, [impl, w] {
          if (auto t = w.lock()) impl->cancel(t);
        });
      });
    }
    asio::post(impl->strand, [impl, t] { impl->start(t); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Response)>(
      initiate, asio::use_awaitable, std::move(request), std::move(on_chunk));
}

}  // namespace

asio::awaitable<Response> Client::send(Request request) { return run(impl_, std::move(request), {}); }

asio::awaitable<Response> Client::stream(Request request, ChunkHandler on_chunk) {
  if (!on_chunk) on_chunk = [](std::string_view) { return true; };
  return run(impl_, std::move(request), std::move(on_chunk));
}

}  // namespace tw::http
