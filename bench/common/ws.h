// A WebSocket client of the running program, as the page is one: calls answered by id,
// events that arrive meanwhile counted and dropped.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace tw::bench {

class WsClient {
 public:
  WsClient(uint16_t port, const std::string& token) : ws_(io_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep);
    ws_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    ws_.read_message_max(1ull << 31);
    std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(boost::beast::websocket::stream_base::decorator([host](boost::beast::websocket::request_type& req) {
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

  // Sends a call and returns the raw text of its answer; events that arrive meanwhile are
  // counted and dropped.
  std::string call_raw(const std::string& cmd, const nlohmann::json& args) {
    long id = next_id_++;
    ws_.text(true);
    ws_.write(boost::asio::buffer(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::string m = read_message();
      if (m.rfind(prefix, 0) == 0) return m;
      ++skipped_events_;
    }
  }

  nlohmann::json call(const std::string& cmd, const nlohmann::json& args) {
    nlohmann::json answer = nlohmann::json::parse(call_raw(cmd, args));
    if (!answer.contains("ok")) throw std::runtime_error(cmd + " failed: " + answer.dump().substr(0, 400));
    return answer["ok"];
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  long next_id_ = 1;
  long skipped_events_ = 0;
};

}  // namespace tw::bench
