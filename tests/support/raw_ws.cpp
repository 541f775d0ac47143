#include "support/raw_ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace tw::testkit {

namespace {
using Clock = std::chrono::steady_clock;

void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<size_t>(n);
  }
}
}  // namespace

RawWsClient::RawWsClient(uint16_t port, const std::string& target) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
  std::string host = "127.0.0.1:" + std::to_string(port);
  send_all(fd_, "GET " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Origin: http://" + host + "\r\n\r\n");
  auto deadline = Clock::now() + std::chrono::seconds(10);
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(buf_.size() + 1, deadline)) throw std::runtime_error("no upgrade answer");
  }
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + head.substr(0, 40));
}

RawWsClient::~RawWsClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawWsClient::fill(size_t n, Clock::time_point deadline) {
  while (buf_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

void RawWsClient::send_frame(uint8_t opcode, const std::string& payload, bool fin, bool masked) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(mask_bit | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  } else {
    f += static_cast<char>(mask_bit | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((uint64_t(payload.size()) >> s) & 0xFF);
  }
  if (!masked) {
    send_all(fd_, f + payload);
    return;
  }
  static std::mt19937 rng(42);
  uint8_t mask[4];
  for (auto& b : mask) b = static_cast<uint8_t>(rng());
  f.append(reinterpret_cast<char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i & 3]);
  send_all(fd_, f);
}

void RawWsClient::send_raw(const std::string& bytes) { send_all(fd_, bytes); }

std::optional<RawFrame> RawWsClient::next_frame(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (!fill(2, deadline)) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<uint8_t>(buf_[i]); };
  RawFrame f;
  f.fin = b(0) & 0x80;
  f.opcode = b(0) & 0x0F;
  bool masked = b(1) & 0x80;
  uint64_t size = b(1) & 0x7F;
  size_t header = 2;
  if (size == 126) header = 4;
  if (size == 127) header = 10;
  if (masked) header += 4;  // a server must not mask; read past it all the same
  if (!fill(header, deadline)) return std::nullopt;
  if (size == 126) size = (uint64_t(b(2)) << 8) | b(3);
  if (size == 127) {
    size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | b(2 + i);
  }
  if (!fill(header + size, deadline)) return std::nullopt;
  f.payload = buf_.substr(header, size);
  buf_.erase(0, header + size);
  return f;
}

std::optional<RawFrame> RawWsClient::next_text_starting(const std::string& prefix, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = next_frame(left);
    if (!f) return std::nullopt;
    if (f->opcode == 1 && f->payload.rfind(prefix, 0) == 0) return f;
  }
}

bool RawWsClient::closed_by_server(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return true;
  }
}

void RawWsClient::set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

}  // namespace tw::testkit
