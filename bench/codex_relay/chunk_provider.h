// A Chat Completions provider on 127.0.0.1 that is never the slow side: each streamed
// answer is prepared once (n text chunks, the finish chunk, the usage chunk, the end
// marker) and written with a few large writes. A request whose body names "CHUNKS <n>"
// gets n chunks; any other gets three.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tw::bench {

class ChunkProvider {
 public:
  ChunkProvider() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("the chunk provider cannot listen");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Each server thread waits in accept and answers what it accepted itself: a thread
    // started for each connection is, on a busy machine, up to a scheduler tick late, and
    // that lateness would fall at random on one side of the comparison.
    for (int i = 0; i < kServers; ++i) servers_.emplace_back([this] { accept_loop(); });
  }

  ~ChunkProvider() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& t : servers_) t.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }

  // From now on every request gets `body` as its event stream, in sends of `piece` bytes
  // (0: one send), whatever it asks for; `chunked`: each send one chunk of a chunked answer.
  void replay(std::string body, size_t piece, bool chunked = false) {
    std::lock_guard lock(mu_);
    replay_ = std::move(body);
    piece_ = piece;
    chunked_ = chunked;
    framed_ = false;
  }
  // From now on every request gets `body` as a chunked answer in chunks of `chunk` bytes,
  // framed once here and written in one send: the bytes a chunked relay puts on the wire,
  // with nothing of the provider's own work left in the way.
  void replay_framed(std::string_view body, size_t chunk) {
    std::string framed;
    framed.reserve(body.size() + body.size() / chunk * 12 + 16);
    for (size_t at = 0; at < body.size(); at += chunk) {
      const size_t n = std::min(chunk, body.size() - at);
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      framed += size;
      framed.append(body, at, n);
      framed += "\r\n";
    }
    framed += "0\r\n\r\n";
    std::lock_guard lock(mu_);
    replay_ = std::move(framed);
    piece_ = 0;
    chunked_ = true;
    framed_ = true;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The body of an answer of n text chunks, as it goes on the wire.
  static std::string stream_body(size_t n) {
    const std::string head =
        R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"m0",)";
    std::string out;
    out.reserve(n * 180 + 1024);
    out += head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})" "\n\n";
    for (size_t i = 0; i < n; ++i) {
      out += head;
      out += R"("choices":[{"index":0,"delta":{"content":"word)";
      out += std::to_string(i % 1000);
      out += R"( "},"finish_reason":null}]})" "\n\n";
    }
    out += head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n";
    out += head + R"("choices":[],"usage":{"prompt_tokens":12,"completion_tokens":)" + std::to_string(n) +
           R"(,"total_tokens":)" + std::to_string(n + 12) + "}}\n\n";
    out += "data: [DONE]\n\n";
    return out;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      serve(c);
    }
  }

  const std::string& prepared(size_t n) {
    std::lock_guard lock(mu_);
    auto it = bodies_.find(n);
    if (it == bodies_.end()) it = bodies_.emplace(n, stream_body(n)).first;
    return it->second;
  }

  static bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  void serve(int c) {
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[8192];
    size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) return (void)::close(c);
      in.append(buf, size_t(r));
      header_end = in.find("\r\n\r\n");
    }
    std::string headers = in.substr(0, header_end);
    for (auto& ch : headers) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    size_t length = 0;
    if (auto p = headers.find("content-length:"); p != std::string::npos) length = std::stoul(headers.substr(p + 15));
    if (headers.find("expect: 100-continue") != std::string::npos) {
      const char* cont = "HTTP/1.1 100 Continue\r\n\r\n";
      write_all(c, cont, strlen(cont));
    }
    while (in.size() < header_end + 4 + length) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) return (void)::close(c);
      in.append(buf, size_t(r));
    }
    std::string body = in.substr(header_end + 4, length);
    size_t n = 3;
    if (auto p = body.find("CHUNKS "); p != std::string::npos) n = std::stoul(body.substr(p + 7));
    size_t piece = 0;
    bool chunked = false, framed = false;
    const std::string* replayed = nullptr;
    {
      std::lock_guard lock(mu_);
      if (replay_) replayed = &*replay_, piece = piece_, chunked = chunked_, framed = framed_;
    }
    const std::string& answer = replayed ? *replayed : prepared(n);
    const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n") +
                             (chunked ? "Transfer-Encoding: chunked\r\n" : "") + "Connection: close\r\n\r\n";
    if (framed) {
      if (write_all(c, head.data(), head.size())) write_all(c, answer.data(), answer.size());
    } else if (write_all(c, head.data(), head.size())) {
      const size_t step = piece == 0 ? answer.size() : piece;
      for (size_t at = 0; at < answer.size(); at += step) {
        const size_t n = std::min(step, answer.size() - at);
        // Unframed pieces go from the prepared answer itself: a copy of a long answer
        // (megabytes of fresh pages) would hold back its first byte by milliseconds.
        if (!chunked) {
          if (!write_all(c, answer.data() + at, n)) break;
          continue;
        }
        std::string block;
        if (chunked) {
          char size[24];
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          block = size;
        }
        block.append(answer, at, n);
        if (chunked) block += at + n == answer.size() ? "\r\n0\r\n\r\n" : "\r\n";
        if (!write_all(c, block.data(), block.size())) break;
      }
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  // Connections answered at the same time (Codex may hold one open while it opens another).
  static constexpr int kServers = 4;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> servers_;
  std::map<size_t, std::string> bodies_;
  std::optional<std::string> replay_;
  size_t piece_ = 0;
  bool chunked_ = false;
  bool framed_ = false;
};

}  // namespace tw::bench
