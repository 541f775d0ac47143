// A WebSocket client of the running program as the page is one: calls answered by id,
// events read one message at a time. Events that arrive while a call waits for its answer
// are kept, in order, for `next_event` (or handed to the call's own handler), so a
// benchmark that counts events loses none to its calls. A read that waits longer than the
// receive limit throws, so a stalled program ends the benchmark instead of hanging it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tw::bench {

class WsClient {
 public:
  WsClient(uint16_t port, const std::string& token, std::chrono::seconds receive_limit = std::chrono::seconds(120))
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

  // Sends one text frame as it is, without waiting for an answer (a page pipelining calls).
  void send(const std::string& frame) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(frame));
  }

  // The whole text of the next message from the wire (events kept back by a call are not
  // looked at: `next_event` is the reader for events).
  std::string read_message() {
    buffer_.clear();
    ws_.read(buffer_);
    return boost::beast::buffers_to_string(buffer_.data());
  }

  // Sends a call and returns the raw text of its answer, error answers included; events
  // that arrive meanwhile go to `on_event` (their raw text).
  template <class OnEvent>
  std::string call_raw(const std::string& cmd, const nlohmann::json& args, OnEvent&& on_event) {
    long id = next_id_++;
    ws_.text(true);
    ws_.write(boost::asio::buffer(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::string m = read_message();
      if (m.rfind(prefix, 0) == 0) return m;
      on_event(m);
    }
  }
  std::string call_raw(const std::string& cmd, const nlohmann::json& args) {
    return call_raw(cmd, args, [this](std::string& m) { pending.push_back(std::move(m)); });
  }

  // Sends a call and returns its answer's result; an error answer throws.
  template <class OnEvent>
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args, OnEvent&& on_event) {
    return result_of(cmd, call_raw(cmd, args, std::forward<OnEvent>(on_event)));
  }
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args) {
    return result_of(cmd, call_raw(cmd, args));
  }

  // The next event: one kept back by a call first, else one from the wire.
  std::string next_event() {
    if (!pending.empty()) {
      std::string m = std::move(pending.front());
      pending.pop_front();
      return m;
    }
    return read_message();
  }

  // Milliseconds from a ping to its pong, which the program's WebSocket answers on the thread
  // that reads the page's frames with no command behind it: the floor of any answer at this
  // moment's load. Messages that arrive meanwhile are kept for `next_event`.
  double ping_ms() {
    namespace websocket = boost::beast::websocket;
    std::optional<std::chrono::steady_clock::time_point> pong;
    ws_.control_callback([&pong](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) pong = std::chrono::steady_clock::now();
    });
    const auto start = std::chrono::steady_clock::now();
    ws_.ping({});
    while (!pong) pending.push_back(read_message());
    ws_.control_callback();
    return std::chrono::duration<double, std::milli>(*pong - start).count();
  }

  std::deque<std::string> pending;

 private:
  static nlohmann::json result_of(const std::string& cmd, const std::string& m) {
    nlohmann::json answer = nlohmann::json::parse(m);
    if (!answer.contains("ok")) throw std::runtime_error(cmd + " failed: " + m.substr(0, 400));
    return answer["ok"];
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  long next_id_ = 1;
};

}  // namespace tw::bench
