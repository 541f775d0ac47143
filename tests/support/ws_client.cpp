#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace tw::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

HttpResult http_request(unsigned short port, const std::string& target,
                        const std::map<std::string, std::string>& headers, const std::string& method) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : headers) req.set(k, v);
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256u << 20);
  parser.skip(method == "HEAD");
  http::read(stream, buffer, parser);
  auto res = parser.release();
  HttpResult out;
  out.status = static_cast<int>(res.result_int());
  for (auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

// A reader runs on its own thread and queues every message; writes are posted to that
// thread, since a Beast stream must not be used from two threads at once.
struct WsClient::Impl {
  asio::io_context io;
  // Kept until the client goes: a write posted after the program closed the connection still
  // runs (and fails) instead of waiting for a reader that has stopped.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Json> inbox;
  bool closed = false;

  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      std::lock_guard lock(mu);
      if (ec) {
        closed = true;
        cv.notify_all();
        return;
      }
      inbox.push_back(Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false));
      buffer.consume(buffer.size());
      cv.notify_all();
      read_next();
    });
  }

  void write(std::string frame, bool binary) {
    std::promise<void> done;
    asio::post(io, [&] {
      beast::error_code ec;
      ws.binary(binary);
      ws.write(asio::buffer(frame), ec);
      done.set_value();
    });
    done.get_future().wait();
  }
};

WsClient::WsClient(unsigned short port, const Options& o)
    : impl_(std::make_unique<Impl>()), diagnostics_(o.diagnostics) {
  auto& ws = impl_->ws;
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::get_lowest_layer(ws).expires_never();
  ws.read_message_max(256u << 20);
  ws.set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
    if (!o.cookie.empty()) req.set(http::field::cookie, o.cookie);
    if (!o.origin.empty()) req.set(http::field::origin, o.origin);
  }));
  std::string target = "/ipc";
  if (!o.query_token.empty()) target += "?token=" + o.query_token;
  std::string host = o.host.empty() ? "127.0.0.1:" + std::to_string(port) : o.host;
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, host, target, ec);
  if (ec) {
    throw std::runtime_error("upgrade refused: " + std::to_string(res.result_int()));
  }
  impl_->read_next();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsClient::~WsClient() {
  asio::post(impl_->io, [this] { beast::get_lowest_layer(impl_->ws).close(); });
  impl_->work.reset();
  impl_->thread.join();
}

void WsClient::send_text(const std::string& frame) { impl_->write(frame, false); }

void WsClient::send_binary(const std::string& frame) { impl_->write(frame, true); }

std::optional<Json> WsClient::next_message(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->closed; });
  if (impl_->inbox.empty()) return std::nullopt;
  Json m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

std::optional<Json> WsClient::next_event(std::chrono::milliseconds timeout) {
  if (!events_.empty()) {
    Json e = events_.front();
    events_.pop_front();
    return e;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto m = next_message(left);
    if (!m) return std::nullopt;
    if (m->contains("event")) return m;
  }
  return std::nullopt;
}

Json WsClient::ok(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  Json r = call(cmd, args, timeout);
  EXPECT_TRUE(r.contains("ok")) << cmd << " " << args.dump() << ": " << r.dump() << "\n"
                                << (diagnostics_ ? diagnostics_() : std::string());
  return r.value("ok", Json());
}

std::string WsClient::err(const std::string& cmd, const Json& args,
                          std::chrono::milliseconds timeout) {
  Json r = call(cmd, args, timeout);
  EXPECT_TRUE(r.contains("err")) << cmd << " " << args.dump() << ": " << r.dump();
  return r.value("err", std::string());
}

Json WsClient::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  long id = next_id_++;
  send_text(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto m = next_message(left);
    if (!m) break;
    if (m->contains("event")) {
      events_.push_back(*m);
      continue;
    }
    if ((*m)["id"] == id) return *m;
  }
  bool closed;
  {
    std::lock_guard lock(impl_->mu);
    closed = impl_->closed;
  }
  throw std::runtime_error("no answer to " + cmd + (closed ? " (the connection closed)" : "") +
                           (diagnostics_ ? "\n" + diagnostics_() : std::string()));
}

}  // namespace tw::testing
