#include "support/fake_http.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>
#include <thread>

namespace tw::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

std::string HttpExchange::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

struct FakeHttpServer::State {
  Script script;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread accept_thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<HttpExchange> seen;
  std::set<int> open_fds;
  std::vector<std::thread> workers;

  void serve(tcp::socket sock) {
    const int fd = sock.native_handle();
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      open_fds.insert(fd);
    }
    beast::flat_buffer buf;
    beast::error_code ec;
    while (true) {
      bhttp::request<bhttp::string_body> req;
      bhttp::read(sock, buf, req, ec);
      if (ec) break;
      HttpExchange ex;
      ex.method = std::string(req.method_string());
      ex.target = std::string(req.target());
      for (const auto& f : req) ex.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      ex.body = req.body();
      {
        std::lock_guard lock(mu);
        seen.push_back(ex);
      }
      cv.notify_all();
      HttpReply r = script(ex);
      if (r.delay.count() > 0) {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, r.delay, [&] { return stopping; })) break;
      }
      bhttp::response<bhttp::string_body> res;
      res.result(static_cast<unsigned>(r.status));
      res.version(11);
      res.set(bhttp::field::content_type, r.content_type);
      res.body() = r.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

FakeHttpServer::FakeHttpServer(Script script) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.script = std::move(script);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept_thread = std::thread([st = state_] {
    while (true) {
      beast::error_code ec;
      tcp::socket sock(st->io);
      st->acceptor.accept(sock, ec);
      std::lock_guard lock(st->mu);
      if (ec || st->stopping) return;
      st->workers.emplace_back([st, sk = std::make_shared<tcp::socket>(std::move(sock))]() mutable {
        st->serve(std::move(*sk));
      });
    }
  });
}

FakeHttpServer::~FakeHttpServer() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  s.cv.notify_all();
  // The shutdown wakes the blocked accept; the acceptor is closed only once its thread is
  // gone, since closing it under a running accept races with it.
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  s.accept_thread.join();
  beast::error_code ec;
  s.acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mu);
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
}

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<HttpExchange> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

bool FakeHttpServer::wait_requests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->seen.size() >= n; });
}

}  // namespace tw::testkit
