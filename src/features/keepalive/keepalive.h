// Keeps the machine awake (not the display) while the user allows it and something remote
// is active: the remote bridge's relay or at least one chat bot. On Linux the "power
// request" is a logind sleep inhibitor lock, held as a file descriptor.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "dispatch/dispatcher.h"

namespace tw::keepalive {

// What holds the machine awake. The default talks to logind over the system bus.
class PowerBackend {
 public:
  virtual ~PowerBackend() = default;
  // A held request, or nothing when it could not be made (the caller logs and retries at
  // the next change). Dropping the handle releases the request.
  struct Request {
    virtual ~Request() = default;
  };
  virtual std::unique_ptr<Request> acquire(std::string_view reason) = 0;
};

std::unique_ptr<PowerBackend> make_logind_backend();

inline constexpr std::string_view kReason = "TarnWheel:移动端接入保活(中转/机器人)";

class KeepAlive {
 public:
  explicit KeepAlive(std::unique_ptr<PowerBackend> backend) : backend_(std::move(backend)) {}

  void set_enabled_state(bool enabled);
  // `bots` chooses the side: true for the bot manager, false for the relay.
  void set_activity(bool bots, bool active);
  bool holding() const;

 private:
  void apply();  // with mu_ held

  mutable std::mutex mu_;
  std::unique_ptr<PowerBackend> backend_;
  bool enabled_ = false;
  bool relay_active_ = false;
  bool bots_active_ = false;
  std::unique_ptr<PowerBackend::Request> request_;
};

// Registers keepalive_get_enabled and keepalive_set_enabled (AppState and KeepAlive must be
// managed state).
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::keepalive
