// A WebSocket client of the running program as the page is one: calls by id, events read
// one message at a time. A read that waits longer than the receive limit throws, so a
// stalled program ends the benchmark instead of hanging it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw::bench {

class WsClient {
 public:
  WsClient(uint16_t port, const std::string& token, std::chrono::seconds receive_limit = std::chrono::seconds(60))
      : ws_(io_) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep);
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    timeval limit{static_cast<time_t>(receive_limit.count()), 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.read_message_max(1ull << 31);
    std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([host](websocket::request_type& req) {
      req.set(boost::beast::http::field::origin, "http://" + host);
    }));
    ws_.handshake(host, "/ipc?token=" + token);
  }

  // The whole text of the next message.
  std::string read_message() {
    buffer_.clear();
    ws_.read(buffer_);
    return boost::beast::buffers_to_string(buffer_.data());
  }

  // Sends a call and returns its answer's result; events that arrive meanwhile are kept in
  // `pending` for the caller, in order.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args) {
    long id = next_id_++;
    ws_.text(true);
    ws_.write(boost::asio::buffer(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::string m = read_message();
      if (m.rfind(prefix, 0) != 0) {
        pending.push_back(std::move(m));
        continue;
      }
      nlohmann::json answer = nlohmann::json::parse(m);
      if (!answer.contains("ok")) throw std::runtime_error(cmd + " failed: " + m.substr(0, 400));
      return answer["ok"];
    }
  }

  // The next event: one kept back by a call first, else one from the wire.
  std::string next_event() {
    if (!pending.empty()) {
      std::string m = std::move(pending.front());
      pending.erase(pending.begin());
      return m;
    }
    return read_message();
  }

  std::vector<std::string> pending;

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  long next_id_ = 1;
};

}  // namespace tw::bench
