// A WebSocket client on a plain socket that shows the frames exactly as the server wrote
// them (header bits, lengths, bytes), for tests of the wire itself. Blocking, with bounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tw::testkit {

struct RawFrame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;
};

class RawWsClient {
 public:
  // Connects to 127.0.0.1:port and upgrades `target` (e.g. "/ipc?token=..."); throws
  // std::runtime_error when the server does not answer 101.
  RawWsClient(uint16_t port, const std::string& target);
  ~RawWsClient();
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  // Sends one frame, masked as a client must (unless `masked` is false, to break the rule).
  void send_frame(uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true);
  void send_text(const std::string& payload) { send_frame(1, payload); }
  // Bytes as they are, for frames no well-behaved client would write.
  void send_raw(const std::string& bytes);
  // The next frame, or nothing when the connection ended or the deadline passed.
  std::optional<RawFrame> next_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next text frame whose payload starts with `prefix`; other frames are skipped.
  std::optional<RawFrame> next_text_starting(const std::string& prefix,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the server has closed the connection (end of stream or reset) by the deadline.
  bool closed_by_server(std::chrono::milliseconds timeout);
  // Shrinks this socket's receive buffer, so that a client that does not read fills up soon.
  void set_receive_buffer(int bytes);
  int fd() const { return fd_; }

 private:
  bool fill(size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

}  // namespace tw::testkit
