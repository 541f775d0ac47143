// The Codex relay: a loopback HTTP server that lets Codex, which speaks only the
// Responses API, use providers that offer only Chat Completions. Started lazily on the
// first Codex launch that needs it; every request must carry the relay key (a random
// secret of this program run) as its bearer. Included through codex.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/asio_fwd.h"
#include "store/connection.h"

namespace tw::dispatch {
class App;
}

namespace tw::codex {

struct RelayOptions {
  // A provider that never answers, or stalls mid-answer, must not hold a turn for ever.
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds silence_timeout{300};
  size_t max_request_body = size_t{32} << 20;
  size_t max_upstream_line = size_t{16} << 20;
};

// The key Codex presents to the relay: 256 random bits, made once per program run.
const std::string& codex_relay_key();

class RelayServer;

// The relay slot of the application: filled by ensure_codex_relay, emptied when the
// server stops (on its own or through stop_codex_relay), so the next ensure starts anew.
class CodexRelaySlot {
 public:
  struct Status {
    std::optional<uint16_t> port;
    std::vector<std::string> catalog;
  };
  Status status();

 private:
  friend void ensure_codex_relay(dispatch::App& app, const store::StoreHandle& store,
                                 RelayOptions options);
  friend void stop_codex_relay(dispatch::App& app, std::chrono::milliseconds poll);
  std::mutex mu_;
  std::shared_ptr<RelayServer> running_;
};

// Starts the relay on 127.0.0.1 (a port the system chooses) unless it runs or Codex is
// not installed. Never throws; a failure is one line on standard error.
void ensure_codex_relay(dispatch::App& app, const store::StoreHandle& store,
                        RelayOptions options = {});
// The running relay's port and catalog; none and empty when it does not run.
CodexRelaySlot::Status codex_relay_status(dispatch::App& app);
// Takes the running relay out of the slot (its catalog is stale), so the next ensure starts
// a new one. A relay that is answering, or whose port a live Codex process was launched
// with, keeps listening until neither holds (checked every `poll`); one in no use stops
// at once.
void stop_codex_relay(dispatch::App& app, std::chrono::milliseconds poll = std::chrono::seconds(2));

// A relay server on its own, for tests and benchmarks: serves until stop() or the end of
// the io_context. `on_end` runs once when serving ends.
class RelayServer : public std::enable_shared_from_this<RelayServer> {
 public:
  static std::shared_ptr<RelayServer> start(boost::asio::io_context& io, store::StoreHandle store,
                                            std::vector<std::string> catalog, std::string key,
                                            RelayOptions options,
                                            std::function<void()> on_end = {});
  ~RelayServer();
  uint16_t port() const;
  const std::vector<std::string>& catalog() const;
  // A response is being answered.
  bool answering() const;
  void stop();

  struct Impl;

 private:
  explicit RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The relay catalog: the codex-oauth provider's models, else the built-in placeholders.
std::vector<std::string> relay_placeholder_catalog(const std::vector<std::string>& login_models);
// The provider's Chat Completions URL for its base URL.
std::string chat_completions_url(std::string_view base_url);
// The relay's error answer body: {"error":{"message":…,"type":"tarnwheel_relay_error"}}.
std::string relay_error_body(std::string_view message);
// An error inside an event stream that has begun.
std::string relay_sse_error_event(std::string_view message);

}  // namespace tw::codex
