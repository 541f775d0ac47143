// A WebSocket client of the running program as the page is one: calls answered by id,
// events read one message at a time. Events that arrive while a call waits for its answer
// are kept, in order, for `next_event` (or handed to the call's own handler), so a
// benchmark that counts events loses none to its calls. A read that waits longer than the
// receive limit throws, so a stalled program ends the benchmark instead of hanging it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "base/core/core.h"

namespace tw::bench {

// The upgrade is the library's HTTP exchange; the frames are read here, straight into the
// message, and a text message is checked to be UTF-8 whole once it has arrived, as a page
// checks it. (The library's WebSocket reader checked it byte by byte as it came, which for
// a 13 MB answer cost this client more than the program spent writing it.)
class WsClient {
 public:
  WsClient(uint16_t port, const std::string& token,
           std::chrono::seconds receive_limit = std::chrono::seconds(120))
      : socket_(io_) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    socket_.connect(ep);
    socket_.set_option(asio::ip::tcp::no_delay(true));
    timeval limit{static_cast<time_t>(receive_limit.count()), 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    http::request<http::empty_body> req{http::verb::get, "/ipc?token=" + token, 11};
    req.set(http::field::host, host);
    req.set(http::field::origin, "http://" + host);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    http::write(socket_, req);
    boost::beast::flat_buffer got;
    http::response<http::string_body> res;
    http::read(socket_, got, res);
    if (res.result() != http::status::switching_protocols) {
      throw std::runtime_error("the upgrade was refused: " + std::to_string(res.result_int()));
    }
    // Frames that came with the upgrade's answer.
    in_ = boost::beast::buffers_to_string(got.data());
  }

  // Sends one text frame as it is, without waiting for an answer (a page pipelining calls).
  void send(const std::string& frame) { write_frame(0x1, frame); }

  // The whole text of the next message from the wire (events kept back by a call are not
  // looked at: `next_event` is the reader for events).
  std::string read_message() {
    std::string message;
    uint8_t opcode = 0;
    for (;;) {
      Header h = read_header();
      if (h.opcode & 0x8) {
        control(h);
        continue;
      }
      if (h.opcode != 0) opcode = h.opcode;
      read_payload(message, h.size);
      if (h.fin) break;
    }
    if (opcode == 0x1 && !tw::is_valid_utf8(message)) {
      throw std::runtime_error("a text message that is not UTF-8");
    }
    return message;
  }

  // Sends a call and returns the raw text of its answer, error answers included; events
  // that arrive meanwhile go to `on_event` (their raw text).
  template <class OnEvent>
  std::string call_raw(const std::string& cmd, const nlohmann::json& args, OnEvent&& on_event) {
    long id = next_id_++;
    send(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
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
    pong_.reset();
    const auto start = std::chrono::steady_clock::now();
    write_frame(0x9, {});
    while (!pong_) pending.push_back(read_message());
    return std::chrono::duration<double, std::milli>(*pong_ - start).count();
  }

  std::deque<std::string> pending;

 private:
  struct Header {
    uint8_t opcode = 0;
    bool fin = true;
    uint64_t size = 0;
  };

  static nlohmann::json result_of(const std::string& cmd, const std::string& m) {
    nlohmann::json answer = nlohmann::json::parse(m);
    if (!answer.contains("ok")) throw std::runtime_error(cmd + " failed: " + m.substr(0, 400));
    return answer["ok"];
  }

  // A client's frames are masked.
  void write_frame(uint8_t opcode, const std::string& payload) {
    std::string f;
    f.reserve(payload.size() + 14);
    f.push_back(static_cast<char>(0x80 | opcode));
    const uint64_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      f.push_back(static_cast<char>(0x80 | 126));
      for (int shift = 8; shift >= 0; shift -= 8)
        f.push_back(static_cast<char>((n >> shift) & 0xFF));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8)
        f.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    const uint32_t key = static_cast<uint32_t>(rng_());
    char mask[4];
    std::memcpy(mask, &key, 4);
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i)
      f.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
    boost::asio::write(socket_, boost::asio::buffer(f));
  }

  // At least `n` unread bytes in in_.
  void fill(size_t n) {
    while (in_.size() - pos_ < n) {
      if (pos_ > 0) {
        in_.erase(0, pos_);
        pos_ = 0;
      }
      char buf[64 << 10];
      in_.append(buf, socket_.read_some(boost::asio::buffer(buf)));
    }
  }

  Header read_header() {
    fill(2);
    const auto b0 = static_cast<uint8_t>(in_[pos_]), b1 = static_cast<uint8_t>(in_[pos_ + 1]);
    pos_ += 2;
    Header h;
    h.fin = (b0 & 0x80) != 0;
    h.opcode = b0 & 0x0F;
    h.size = b1 & 0x7F;
    if (b1 & 0x80) throw std::runtime_error("a masked frame from the server");
    const size_t extra = h.size == 126 ? 2 : h.size == 127 ? 8 : 0;
    if (extra) {
      fill(extra);
      h.size = 0;
      for (size_t i = 0; i < extra; ++i)
        h.size = (h.size << 8) | static_cast<uint8_t>(in_[pos_ + i]);
      pos_ += extra;
    }
    return h;
  }

  // Appends the frame's payload to `out`: what was read with the header, then the rest
  // straight from the socket into its place.
  void read_payload(std::string& out, uint64_t size) {
    const size_t at = out.size();
    out.resize(at + size);
    const size_t have = std::min<size_t>(size, in_.size() - pos_);
    std::memcpy(out.data() + at, in_.data() + pos_, have);
    pos_ += have;
    if (have < size)
      boost::asio::read(socket_, boost::asio::buffer(out.data() + at + have, size - have));
  }

  void control(const Header& h) {
    std::string payload;
    read_payload(payload, h.size);
    if (h.opcode == 0x9)
      write_frame(0xA, payload);
    else if (h.opcode == 0xA)
      pong_ = std::chrono::steady_clock::now();
    else if (h.opcode == 0x8)
      throw std::runtime_error("the program closed the connection");
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string in_;  // bytes read past the last frame taken
  size_t pos_ = 0;
  std::optional<std::chrono::steady_clock::time_point> pong_;
  std::minstd_rand rng_{std::random_device{}()};
  long next_id_ = 1;
};

}  // namespace tw::bench
