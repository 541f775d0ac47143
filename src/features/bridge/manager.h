// The remote bridge's one live object: the workbench's bridge identity, the paired
// devices' sealed channels, the pending pairing, the devices that have a task open and
// the running relay transport. Built once at set-up and kept for the life of the process;
// the transport's callbacks, the window's commands and the task-event fan-out share it.
// Every lock guards one field for one short step; none is held while another is taken,
// except at start-up (store, then devices).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "drivers/driver/task_settings.h"
#include "features/bridge/file_index.h"
#include "features/bridge/frames.h"
#include "features/bridge/transport.h"
#include "protocol/protocol.h"
#include "store/bridge.h"
#include "store/connection.h"

namespace tw::bridge {

// The unacknowledged sealed payloads to one device, by seq.
struct Outbox {
  uint64_t next_seq = 1;
  std::map<uint64_t, Bytes> pending;
  size_t bytes = 0;  // of the pending payloads, for the offline cap
};
uint64_t outbox_push(Outbox& o, Bytes sealed);
void outbox_ack(Outbox& o, uint64_t seq);
std::vector<std::pair<uint64_t, Bytes>> outbox_pending(const Outbox& o);

// While this much waits unacknowledged for a device, its event messages are skipped; the
// messages a device must not miss (replies, task updates, revocation) still queue.
inline constexpr size_t kOutboxEventLimit = 2000;
inline constexpr size_t kOutboxEventBytes = 32u << 20;

// A pairing link is good for this long after it was made.
inline constexpr std::chrono::minutes kPairingLifetime{10};

struct DeviceChannel {
  std::string device_id;
  protocol::SessionKey session_key;
  Outbox outbox;
  uint64_t recv_watermark = 0;
  bool revoked = false;
};

struct PendingPairing {
  std::string bootstrap_binding;
  std::string code;
  std::chrono::system_clock::time_point expires;
};

// How a message to a device is treated when the device has fallen far behind.
enum class MessageClass { kAlways, kEvent };

class BridgeManager : public std::enable_shared_from_this<BridgeManager> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::shared_ptr<store::StoreHandle> store;
    // Where the transport runs; its tasks go on a strand of it.
    boost::asio::any_io_executor executor;
    // The online flag the window's bridge_status reads.
    std::atomic<bool>* online = nullptr;
    // The relay used when the stored URL is blank.
    std::string default_relay_url;
    Clock clock;  // the system clock when empty
    // Keep-alive: the relay transport is (not) running.
    std::function<void(bool active)> relay_activity;
    // The transport's clock and TLS, for tests.
    std::shared_ptr<TransportClock> transport_clock;
    std::shared_ptr<boost::asio::ssl::context> tls;
    // Starts the transport task; by default spawned on a strand of `executor`. Tests take
    // the configuration instead and play the transport's part.
    std::function<void(TransportConfig)> start_transport;
    // The families whose settings a device sees and changes, in family order.
    std::vector<const driver::FamilySettings*> device_families;
  };

  // Loads or creates the identity, purges devices revoked more than 30 days ago and loads
  // the paired devices. Store failures are dropped; the bridge still starts.
  static std::shared_ptr<BridgeManager> create(Options options);
  // Writes a new identity into a store that holds none yet (one being made, in the
  // transaction that makes it), so that `create` finds it there instead of committing one
  // of its own while the first start waits.
  static void store_new_identity(store::Conn& c);
  ~BridgeManager();

  // The window's events (bridge/status); set once the application can emit.
  void set_emitter(std::function<void(const std::string& name, const nlohmann::json& payload)> emit);
  // Where opened requests from devices go: (binding id, device id, revoked, plaintext).
  using RequestSink = std::function<void(const std::string&, const std::string&, bool, std::string)>;
  void set_request_sink(RequestSink sink);

  // ---- Relay setting and transport ----
  void restart_relay();
  void stop();
  void save_relay(const std::string& url, const std::string& token);
  std::optional<std::pair<std::string, std::string>> get_relay();
  void on_status(bool online);
  bool online() const;

  // ---- Window ----
  // Active devices, newest first; throws the store's AppError.
  std::vector<store::PairedDevice> list_devices();
  // Revokes the row, then messages, marks and unsubscribes every channel of the device.
  void unbind_device(const std::string& device_id);
  // A new pairing link (replacing any earlier one).
  std::string begin_pairing();
  protocol::PairingPayload begin_pairing_session();

  // ---- The channel (transport callbacks and senders) ----
  void on_envelope(Frame frame);
  void send_to_device(const std::string& binding_id, const std::string& device_id, const std::string& json_text,
                      MessageClass cls = MessageClass::kAlways);
  // The same text to several devices, each sealed for its own channel; the counters of
  // all of them are stored in one transaction before any frame is queued.
  void send_to_devices(const std::vector<std::pair<std::string, std::string>>& to, const std::string& json_text,
                       MessageClass cls = MessageClass::kAlways);
  std::vector<std::string> subscriptions();
  std::vector<Frame> resend_pending();

  // ---- Task subscribers (the request dispatch fills them, the fan-out reads them) ----
  void subscribe_task(int64_t task_id, const std::string& binding_id, const std::string& device_id);
  void unsubscribe_task(int64_t task_id, const std::string& binding_id);
  std::set<std::pair<std::string, std::string>> task_subscribers(int64_t task_id);

  const std::string& pc_device_id() const { return pc_device_id_; }
  const std::shared_ptr<store::StoreHandle>& store() const { return opts_.store; }
  const std::vector<const driver::FamilySettings*>& device_families() const { return opts_.device_families; }
  const protocol::Key32& dh_public() const { return dh_.public_key; }
  const protocol::Key32& sign_public() const { return signing_.public_key; }
  // Whether the channel under this binding exists and is revoked.
  std::optional<bool> channel_revoked(const std::string& binding_id);
  // The workspace file lists of device searches.
  FileIndex& file_index() { return file_index_; }

 private:
  explicit BridgeManager(Options options);
  std::chrono::system_clock::time_point now() const;
  void handle_pair(const Envelope& env);
  void handle_data(const Envelope& env);
  void handle_ack(const Envelope& env);
  void queue_frame(Frame f);
  void persist_counters(const std::vector<std::string>& binding_ids);

  Options opts_;
  std::string pc_device_id_;
  protocol::SigningKey signing_;
  protocol::DhKeypair dh_;

  std::mutex emit_mu_;
  std::function<void(const std::string&, const nlohmann::json&)> emit_;
  std::mutex sink_mu_;
  RequestSink sink_;

  std::mutex pending_mu_;
  std::optional<PendingPairing> pending_;

  std::mutex devices_mu_;
  std::map<std::string, DeviceChannel> devices_;

  std::mutex subscribers_mu_;
  std::map<int64_t, std::set<std::pair<std::string, std::string>>> subscribers_;

  // Held from sealing to queueing, so that frames reach the transport in the order of
  // their seqs: a device takes messages only in sequence, and one queued behind a later
  // seq would wait for the next reconnection's resend. Taken before the other locks.
  std::mutex send_order_mu_;

  std::mutex outbound_mu_;
  std::shared_ptr<FrameQueue> outbound_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;

  std::atomic<bool> own_online_{false};

  FileIndex file_index_;
};

// The relay used when the user's setting leaves the URL blank: `bridge.relayUrl` of
// deployment.json in the configuration folder when it names a ws:// or wss:// address,
// else the built-in one.
inline constexpr std::string_view kBuiltinRelayUrl = "wss://relay.tarnwheel.app/ws";
std::string default_relay_url(const std::optional<std::filesystem::path>& config_dir);

}  // namespace tw::bridge
