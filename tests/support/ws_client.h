// A small blocking HTTP and WebSocket client for integration tests of the shell.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tw::testing {

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// GET (or another method) against 127.0.0.1:port. `headers` may override Host.
HttpResult http_request(unsigned short port, const std::string& target,
                        const std::map<std::string, std::string>& headers = {},
                        const std::string& method = "GET");

class WsClient {
 public:
  struct Options {
    std::string query_token;    // sent as ?token= on /ipc
    std::string cookie;         // a Cookie header, sent as it is (none when empty)
    std::string origin;         // Origin header, none when empty
    std::string host;           // Host header, 127.0.0.1:port when empty
    // What a failed ok() adds to its message: the program's standard error, say.
    std::function<std::string()> diagnostics;
  };
  // Throws std::runtime_error carrying the HTTP status when the upgrade is refused.
  WsClient(unsigned short port, const Options& options);
  ~WsClient();

  void send_text(const std::string& frame);
  void send_binary(const std::string& frame);
  // Sends a call and waits for the answer with the same id; events seen meanwhile are kept.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A call that must succeed (a test failure otherwise): the value of its answer.
  nlohmann::json ok(const std::string& cmd, const nlohmann::json& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // A call that must fail (a test failure otherwise): its error text.
  std::string err(const std::string& cmd, const nlohmann::json& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next message that is not a call answer (an event), or nothing by the deadline.
  std::optional<nlohmann::json> next_event(std::chrono::milliseconds timeout);
  // The next message of any kind.
  std::optional<nlohmann::json> next_message(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::deque<nlohmann::json> events_;
  long next_id_ = 1;
  std::function<std::string()> diagnostics_;
};

}  // namespace tw::testing
