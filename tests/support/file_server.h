// A loopback HTTP file server for download tests (header only): each path answers in a
// chosen way (with a length, without one, chunked, an announced length it never sends, a
// bare status), one thread per connection so a large body and a second request do not
// wait for each other. Requests are recorded with their header lines.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"

namespace tw::testkit {

class FileServer {
 public:
  enum class Framing { kLength, kNoLength, kChunked, kShortOfLength };
  struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    Framing framing = Framing::kLength;
    size_t chunk = 65536;  // bytes per write (per chunk when chunked)
    uint64_t announced = 0;  // kShortOfLength: the Content-Length sent
    // Generated bodies: `repeat` bytes of a pattern instead of `body` (large files).
    uint64_t repeat = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // A slow body: this long between writes.
    std::chrono::milliseconds pause{0};
    // A stalled answer: after the body (usually a part of an announced length) nothing more
    // is written and the connection stays open until the client gives up and closes it.
    bool stall = false;
  };
  struct Seen {
    std::string target;
    std::string head;  // the request line and headers as received
  };

  FileServer() = default;
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  void set(const std::string& target, Answer a) {
    std::lock_guard lock(mu_);
    answers_[target] = std::move(a);
  }
  uint16_t port() const { return listener_.port(); }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port()) + target; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static bool send_all(int fd, const std::string& s) { return LoopbackListener::send_all(fd, s); }

  void serve(int c) {
    std::string head;
    if (!LoopbackListener::read_head(c, head)) return;
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // A proxy may forward the absolute form; the path is what is served.
    if (target.rfind("http://", 0) == 0) {
      size_t slash = target.find('/', 7);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    Answer a;
    bool known = false;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({target, head.substr(0, head.find("\r\n\r\n"))});
      if (auto it = answers_.find(target); it != answers_.end()) {
        a = it->second;
        known = true;
      }
    }
    if (!known) {
      a.status = 404;
      a.reason = "Not Found";
      a.body = "no such file";
    }
    uint64_t total = a.repeat ? a.repeat : a.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    switch (a.framing) {
      case Framing::kLength:
        out += "Content-Length: " + std::to_string(total) + "\r\n";
        break;
      case Framing::kShortOfLength:
        out += "Content-Length: " + std::to_string(a.announced) + "\r\n";
        break;
      case Framing::kChunked:
        out += "Transfer-Encoding: chunked\r\n";
        break;
      case Framing::kNoLength:
        break;
    }
    out += "\r\n";
    bool ok = send_all(c, out);
    std::string piece;
    uint64_t sent = 0;
    while (ok && sent < total) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(a.chunk, total - sent));
      if (a.repeat) {
        piece.assign(n, 'x');
        for (size_t i = 0; i < n; i += 4096) piece[i] = static_cast<char>('a' + ((sent + i) / 4096) % 26);
      } else {
        piece = a.body.substr(static_cast<size_t>(sent), n);
      }
      if (a.framing == Framing::kChunked) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        ok = send_all(c, size_line) && send_all(c, piece) && send_all(c, "\r\n");
      } else {
        ok = send_all(c, piece);
      }
      sent += n;
      if (ok && a.pause.count() > 0 && sent < total) std::this_thread::sleep_for(a.pause);
    }
    if (ok && a.stall) {
      char buf[4096];
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    if (ok && a.framing == Framing::kChunked) send_all(c, "0\r\n\r\n");
    LoopbackListener::finish(c);
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
  LoopbackListener listener_{"file server", 64, LoopbackListener::Mode::kThreadPerConnection,
                             [this](int c) { serve(c); }};
};

}  // namespace tw::testkit
