// A scripted HTTP/1.1 server on a random loopback port, for the outside services the
// backend calls (chat services, account services). Each connection is served on its own
// thread with keep-alive; the script answers every request and may hold an answer back
// to stand for a service that hangs. Every request is recorded as it arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::testkit {

struct HttpExchange {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  // The first header of that name (ASCII case ignored), or "".
  std::string header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Held back this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
};

class FakeHttpServer {
 public:
  using Script = std::function<HttpReply(const HttpExchange&)>;
  explicit FakeHttpServer(Script script);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<HttpExchange> requests() const;
  // Waits until at least `n` requests have arrived.
  bool wait_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tw::testkit
