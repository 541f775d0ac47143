// A loopback fake share server for share tests (header only): it checks each request's
// x-signature with its own key the way the real server must (timestamp, method, path,
// body hash, device id), records what came, and answers each request from a script of
// answers (status, body, an optional delay), the last one repeating.
#pragma once

#include <sodium.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"

namespace tw::testkit {

class FakeShareServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  struct Seen {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool signature_ok = false;
  };

  explicit FakeShareServer(std::string key) : key_(std::move(key)) {}
  FakeShareServer(const FakeShareServer&) = delete;
  FakeShareServer& operator=(const FakeShareServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  static std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(d[p[i] >> 4]);
      out.push_back(d[p[i] & 0xF]);
    }
    return out;
  }
  std::string expected_signature(const Seen& s) const {
    unsigned char h[32];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(s.body.data()), s.body.size());
    std::string text = header(s, "x-timestamp") + "\n" + s.method + "\n" + s.path + "\n" + hex(h, 32) + "\n" +
                       header(s, "x-device-id");
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    unsigned char mac[32];
    crypto_auth_hmacsha256_final(&st, mac);
    return hex(mac, 32);
  }

 private:
  static std::string header(const Seen& s, const std::string& name) {
    auto it = s.headers.find(name);
    return it == s.headers.end() ? std::string() : it->second;
  }
  static std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 201: return "Created";
      case 204: return "No Content";
      case 401: return "Unauthorized";
      case 404: return "Not Found";
      case 429: return "Too Many Requests";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "Whatever";
    }
  }

  void serve(int c) {
    std::string data;
    if (!LoopbackListener::read_head(c, data)) return;
    const size_t head_end = data.find("\r\n\r\n");
    char buf[4096];
    Seen s;
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
    s.method = first.substr(0, sp1);
    s.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon);
        for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        s.headers[k] = v;
      }
      pos = e + 2;
    }
    size_t want = s.headers.count("content-length") ? std::stoul(s.headers["content-length"]) : 0;
    s.body = data.substr(head_end + 4);
    while (s.body.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      s.body.append(buf, static_cast<size_t>(n));
    }
    s.signature_ok = header(s, "x-signature") == expected_signature(s);
    Answer a;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      if (!script_.empty()) {
        a = script_.front();
        if (script_.size() > 1) script_.pop_front();
      }
    }
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
    LoopbackListener::send_all(c, out);
    LoopbackListener::finish(c);
  }

  std::string key_;
  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<Seen> seen_;
  LoopbackListener listener_{"share server", 16, LoopbackListener::Mode::kInTurn, [this](int c) { serve(c); }};
};

}  // namespace tw::testkit
