// The relay transport: one long-running task per relay setting that keeps the workbench
// connected to the relay. It answers the relay's challenge with a signed hello, passes
// the relay's frames on, sends what the rest of the bridge queues, pings every 20 s,
// drops a silent connection and reconnects with a doubling pause. It knows nothing of
// devices or sealing: those live behind its callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/asio_fwd.h"
#include "features/bridge/frames.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tw::bridge {

// The outgoing frames: unbounded, many senders, one consumer (the transport). Frames
// pushed while no connection is up wait here and go out after the next hello.
class FrameQueue {
 public:
  // False once the queue is closed; the frame is then dropped.
  bool push(Frame f);
  // Closing makes a running connection end at once.
  void close();
  bool closed() const;
  std::optional<Frame> pop();
  // Called after every push and at close, on the pushing thread; the transport uses it
  // to wake its connection. Cleared with nullptr.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mu_;
  std::deque<Frame> frames_;
  bool closed_ = false;
  std::function<void()> waker_;
};

// A timer of the transport's clock. wait_for answers true when the time passed and false
// when cancel() came first.
class TransportTimer {
 public:
  virtual ~TransportTimer() = default;
  virtual Awaitable<bool> wait_for(std::chrono::milliseconds d) = 0;
  virtual void cancel() = 0;
};

// The clock the transport measures silence and pauses with; tests give a virtual one.
class TransportClock {
 public:
  virtual ~TransportClock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::unique_ptr<TransportTimer> make_timer(boost::asio::any_io_executor ex) = 0;
};
std::shared_ptr<TransportClock> system_transport_clock();

inline constexpr std::chrono::milliseconds kFirstBackoff{500};
inline constexpr std::chrono::milliseconds kBackoffLimit{30000};
inline constexpr std::chrono::seconds kPingPeriod{20};
inline constexpr int64_t kSilenceLimitSeconds = 50;
// Opening the websocket and waiting for the challenge are bounded too; an expired wait is
// a failed attempt.
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kChallengeTimeout{15};

struct TransportConfig {
  std::string url;
  std::string token;
  std::function<std::vector<std::string>()> subscriptions;
  std::function<std::vector<Frame>()> resend;
  std::function<void(Frame)> on_frame;
  std::function<void(bool online)> on_status;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<FrameQueue> queue;
  protocol::Secret<32> signing_seed;
  std::shared_ptr<TransportClock> clock;  // the system clock when null
  // TLS for wss URLs: when null, the system's trust store with host-name verification.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds challenge_timeout = kChallengeTimeout;
};

// A relay address: ws:// or wss://, host, optional port, optional path.
struct RelayUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};
std::optional<RelayUrl> parse_relay_url(std::string_view url);

// The task. Runs until it sees the stop flag set; reports only through the callbacks,
// which it calls one at a time on its own strand. Spawn it on a strand of the runtime.
Awaitable<> bridge_transport_loop(TransportConfig cfg);

}  // namespace tw::bridge
