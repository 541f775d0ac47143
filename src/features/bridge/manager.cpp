#include "features/bridge/manager.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/core/core.h"
#include "base/json/json.h"
#include "platform/deployment.h"

namespace tw::bridge {

namespace asio = boost::asio;

// ---- Outbox ------------------------------------------------------------------------------

uint64_t outbox_push(Outbox& o, Bytes sealed) {
  uint64_t seq = o.next_seq++;
  auto it = o.pending.find(seq);
  if (it != o.pending.end()) o.bytes -= it->second.size();
  o.bytes += sealed.size();
  o.pending[seq] = std::move(sealed);
  return seq;
}

void outbox_ack(Outbox& o, uint64_t seq) {
  while (!o.pending.empty() && o.pending.begin()->first <= seq) {
    o.bytes -= o.pending.begin()->second.size();
    o.pending.erase(o.pending.begin());
  }
}

std::vector<std::pair<uint64_t, Bytes>> outbox_pending(const Outbox& o) {
  return {o.pending.begin(), o.pending.end()};
}

// ---- Helpers --------------------------------------------------------------------------------

namespace {

constexpr uint8_t kEnvelopeVersion = 2;
constexpr auto kPurgeAge = std::chrono::seconds(2592000);

std::optional<protocol::Key32> key_from_b64(const std::string& text) {
  auto b = protocol::b64_decode(text);
  if (!b || b->size() != 32) {
    if (b) protocol::wipe_bytes(b->data(), b->size());
    return std::nullopt;
  }
  protocol::Key32 k;
  std::copy(b->begin(), b->end(), k.begin());
  protocol::wipe_bytes(b->data(), b->size());
  return k;
}

struct PairRequest {
  std::string app_device_id;
  std::string code;
  Bytes app_sign_pub;
  Bytes app_dh_pub;
};

std::optional<PairRequest> read_pair_request(const Bytes& payload) {
  try {
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    return json::read_text(text, [](const json::Node& n) {
      PairRequest r;
      auto bytes = [](const json::Node& x) {
        auto b = protocol::b64_decode(json::as_string(x));
        if (!b) json::fail_invalid_value(x, "standard base64");
        return std::move(*b);
      };
      json::Record("PairRequest")
          .required("app_device_id", r.app_device_id, json::as_string)
          .required("code", r.code, json::as_string)
          .required("app_sign_pub", [&](const json::Node& x) { r.app_sign_pub = bytes(x); })
          .required("app_dh_pub", [&](const json::Node& x) { r.app_dh_pub = bytes(x); })
          .read(n);
      return r;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool same_code(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Envelope envelope(EnvelopeKind kind, const std::string& binding, const std::string& from, const std::string& to,
                  uint64_t seq, Bytes payload) {
  return Envelope{kEnvelopeVersion, kind, binding, from, to, seq, std::move(payload)};
}

}  // namespace

std::string default_relay_url(const std::optional<std::filesystem::path>& config_dir) {
  if (config_dir) {
    const auto file = platform::load_deployment(*config_dir);
    auto it = file.values().find("bridge");
    if (it != file.values().end() && it->is_object()) {
      auto url = it->find("relayUrl");
      if (url != it->end() && url->is_string() && parse_relay_url(url->get<std::string>())) {
        return url->get<std::string>();
      }
    }
  }
  return std::string(kBuiltinRelayUrl);
}

// ---- Start-up -------------------------------------------------------------------------------

BridgeManager::BridgeManager(Options options) : opts_(std::move(options)) {}

BridgeManager::~BridgeManager() {
  std::lock_guard lock(outbound_mu_);
  if (stop_flag_) stop_flag_->store(true);
  if (outbound_) outbound_->close();
}

std::chrono::system_clock::time_point BridgeManager::now() const {
  return opts_.clock ? opts_.clock() : std::chrono::system_clock::now();
}

namespace {

store::BridgeIdentity identity_of(const protocol::SigningKey& sign, const protocol::DhKeypair& dh) {
  return {protocol::encode_key_b64url(sign.public_key), protocol::b64_encode(dh.secret.span()),
          protocol::b64_encode(sign.seed.span())};
}

}  // namespace

void BridgeManager::store_new_identity(store::Conn& c) {
  store::load_or_create_bridge_identity(c, identity_of(protocol::generate_signing_key(), protocol::generate_dh_keypair()));
}

std::shared_ptr<BridgeManager> BridgeManager::create(Options options) {
  std::shared_ptr<BridgeManager> m(new BridgeManager(std::move(options)));
  // 1. Fresh candidates.
  protocol::SigningKey fresh_sign = protocol::generate_signing_key();
  protocol::DhKeypair fresh_dh = protocol::generate_dh_keypair();
  store::BridgeIdentity candidate = identity_of(fresh_sign, fresh_dh);
  // 2. The stored identity, or the candidates (unstored when the store fails).
  store::BridgeIdentity id = candidate;
  if (m->opts_.store) {
    try {
      id = store::load_or_create_bridge_identity(*m->opts_.store->lock(), candidate);
    } catch (const std::exception& e) {
      log_line("[bridge]", std::string("stored identity unreadable, a fresh one for this run: ") + e.what());
    }
  }
  // 3-4. The keys; an unusable stored secret is replaced for this run.
  bool replaced = false;
  if (auto dh = key_from_b64(id.dh_secret_b64)) {
    m->dh_ = protocol::dh_keypair_from_secret(*dh);
    protocol::wipe_bytes(dh->data(), dh->size());
  } else {
    m->dh_ = fresh_dh;
    replaced = true;
  }
  if (auto seed = key_from_b64(id.sign_secret_b64)) {
    m->signing_ = protocol::signing_key_from_seed(*seed);
    protocol::wipe_bytes(seed->data(), seed->size());
  } else {
    m->signing_ = fresh_sign;
    replaced = true;
  }
  // The hello's device id comes from the signing key in use, so the pairing link says
  // the same; a stored id that disagrees would make the two differ.
  m->pc_device_id_ = protocol::encode_key_b64url(m->signing_.public_key);
  if (replaced || m->pc_device_id_ != id.pc_device_id) {
    log_line("[bridge]", "stored bridge identity unusable; this run uses a fresh key and its own device id");
  }
  if (!m->opts_.store) return m;

  // 6. Purge long-revoked devices.
  try {
    store::purge_revoked_bridge_devices(*m->opts_.store->lock(), store::rfc3339(m->now() - kPurgeAge));
  } catch (const std::exception& e) {
    log_line("[bridge]", std::string("revoked devices not purged: ") + e.what());
  }
  // 7. Load the devices, store lock then devices lock.
  try {
    auto guard = m->opts_.store->lock();
    auto rows = store::list_bridge_devices(*guard, false);
    std::lock_guard lock(m->devices_mu_);
    for (const auto& row : rows) {
      auto key = key_from_b64(row.session_key_b64);
      if (!key) continue;
      DeviceChannel ch;
      ch.device_id = row.device_id;
      ch.session_key = protocol::SessionKey(*key);
      protocol::wipe_bytes(key->data(), key->size());
      ch.outbox.next_seq = static_cast<uint64_t>(std::max<int64_t>(row.send_seq, 1));
      ch.recv_watermark = static_cast<uint64_t>(std::max<int64_t>(row.recv_watermark, 0));
      ch.revoked = row.revoked_at.has_value();
      m->devices_[row.binding_id] = std::move(ch);
    }
  } catch (const std::exception& e) {
    log_line("[bridge]", std::string("devices unreadable, none paired this run: ") + e.what());
  }
  return m;
}

void BridgeManager::set_emitter(std::function<void(const std::string&, const nlohmann::json&)> emit) {
  std::lock_guard lock(emit_mu_);
  emit_ = std::move(emit);
}

void BridgeManager::set_request_sink(RequestSink sink) {
  std::lock_guard lock(sink_mu_);
  sink_ = std::move(sink);
}

// ---- Relay setting and transport ---------------------------------------------------------

std::optional<std::pair<std::string, std::string>> BridgeManager::get_relay() {
  if (!opts_.store) return std::nullopt;
  return store::get_bridge_relay(*opts_.store->lock());
}

void BridgeManager::save_relay(const std::string& url, const std::string& token) {
  if (!opts_.store) return;
  try {
    store::set_bridge_relay(*opts_.store->lock(), url, token);
  } catch (const std::exception& e) {
    log_line("[bridge]", std::string("relay not stored: ") + e.what());
  }
}

void BridgeManager::restart_relay() {
  stop();
  auto relay = get_relay();
  if (!relay) return;
  std::string url = relay->first;
  if (url.find_first_not_of(" \t\r\n\f\v") == std::string::npos) url = opts_.default_relay_url;

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto queue = std::make_shared<FrameQueue>();
  std::weak_ptr<BridgeManager> weak = weak_from_this();
  TransportConfig cfg;
  cfg.url = url;
  cfg.token = relay->second;
  cfg.subscriptions = [weak] {
    auto m = weak.lock();
    return m ? m->subscriptions() : std::vector<std::string>{};
  };
  cfg.resend = [weak] {
    auto m = weak.lock();
    return m ? m->resend_pending() : std::vector<Frame>{};
  };
  cfg.on_frame = [weak](Frame f) {
    if (auto m = weak.lock()) m->on_envelope(std::move(f));
  };
  cfg.on_status = [weak](bool on) {
    if (auto m = weak.lock()) m->on_status(on);
  };
  cfg.stop = stop_flag;
  cfg.queue = queue;
  cfg.signing_seed = signing_.seed;
  cfg.clock = opts_.transport_clock;
  cfg.tls = opts_.tls;
  if (opts_.start_transport) {
    opts_.start_transport(std::move(cfg));
  } else {
    asio::co_spawn(asio::make_strand(opts_.executor), bridge_transport_loop(std::move(cfg)), asio::detached);
  }
  {
    std::lock_guard lock(outbound_mu_);
    outbound_ = queue;
    stop_flag_ = stop_flag;
  }
  if (opts_.relay_activity) opts_.relay_activity(true);
}

void BridgeManager::stop() {
  std::shared_ptr<std::atomic<bool>> flag;
  std::shared_ptr<FrameQueue> queue;
  {
    std::lock_guard lock(outbound_mu_);
    flag = std::move(stop_flag_);
    queue = std::move(outbound_);
  }
  if (flag) flag->store(true);
  if (queue) queue->close();
  own_online_ = false;
  if (opts_.online) opts_.online->store(false);
  if (opts_.relay_activity) opts_.relay_activity(false);
}

void BridgeManager::on_status(bool online) {
  own_online_ = online;
  if (opts_.online) opts_.online->store(online);
  std::lock_guard lock(emit_mu_);
  if (emit_) {
    try {
      emit_("bridge/status", nlohmann::json(online ? "online" : "offline"));
    } catch (const std::exception& e) {
      log_line("[bridge]", std::string("bridge/status not sent: ") + e.what());
    }
  }
}

bool BridgeManager::online() const { return own_online_.load(); }

void BridgeManager::queue_frame(Frame f) {
  std::lock_guard lock(outbound_mu_);
  if (outbound_) outbound_->push(std::move(f));
}

// ---- Window ---------------------------------------------------------------------------------

std::vector<store::PairedDevice> BridgeManager::list_devices() {
  if (!opts_.store) return {};
  return store::list_bridge_devices(*opts_.store->lock(), true);
}

void BridgeManager::unbind_device(const std::string& device_id) {
  std::string at = store::rfc3339(now());
  if (opts_.store) store::revoke_bridge_device(*opts_.store->lock(), device_id, at);
  // A device paired again during this run has a channel per binding: all of them go.
  std::vector<std::string> bindings;
  {
    std::lock_guard lock(devices_mu_);
    for (const auto& [binding, ch] : devices_) {
      if (ch.device_id == device_id) bindings.push_back(binding);
    }
  }
  if (bindings.empty()) return;
  for (const auto& b : bindings) send_to_device(b, device_id, R"({"m":"revoked"})");
  {
    std::lock_guard lock(devices_mu_);
    for (const auto& b : bindings) {
      auto it = devices_.find(b);
      if (it != devices_.end() && it->second.device_id == device_id) it->second.revoked = true;
    }
  }
  std::lock_guard lock(subscribers_mu_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    auto& set = it->second;
    for (auto p = set.begin(); p != set.end();) {
      if (std::find(bindings.begin(), bindings.end(), p->first) != bindings.end()) {
        p = set.erase(p);
      } else {
        ++p;
      }
    }
    it = set.empty() ? subscribers_.erase(it) : std::next(it);
  }
}

protocol::PairingPayload BridgeManager::begin_pairing_session() {
  std::array<uint8_t, 9> raw{};
  protocol::random_bytes(raw);
  std::string code = protocol::b64_encode(raw);
  std::string bootstrap = protocol::derive_pair_bootstrap_binding(code, dh_.public_key);
  {
    std::lock_guard lock(pending_mu_);
    pending_ = PendingPairing{bootstrap, code, now() + kPairingLifetime};
  }
  queue_frame(Subscribe{bootstrap});
  protocol::PairingPayload p;
  p.v = 1;
  p.pc_sign_pub = signing_.public_key;
  p.pc_dh_pub = dh_.public_key;
  p.pc_device_id = pc_device_id_;
  p.code = code;
  return p;
}

std::string BridgeManager::begin_pairing() { return protocol::pairing_link(begin_pairing_session()); }

// ---- The channel --------------------------------------------------------------------------

void BridgeManager::on_envelope(Frame frame) {
  auto* env = std::get_if<Envelope>(&frame);
  if (!env) return;
  switch (env->kind) {
    case EnvelopeKind::kPair: handle_pair(*env); break;
    case EnvelopeKind::kData: handle_data(*env); break;
    case EnvelopeKind::kAck: handle_ack(*env); break;
    default: break;
  }
}

void BridgeManager::handle_pair(const Envelope& env) {
  auto req = read_pair_request(env.payload);
  if (!req) return;
  std::string code;
  {
    std::lock_guard lock(pending_mu_);
    if (!pending_ || now() >= pending_->expires) return;
    code = pending_->code;
  }
  if (!same_code(req->code, code)) return;
  if (req->app_dh_pub.size() != 32 || req->app_sign_pub.size() != 32) return;
  auto key = protocol::derive_session_key(dh_.secret, std::span<const uint8_t, 32>(req->app_dh_pub.data(), 32));
  if (!key) return;
  std::string binding = protocol::derive_binding_id(*key);
  const std::string& device_id = req->app_device_id;

  if (opts_.store) {
    store::PairedDevice row;
    row.device_id = device_id;
    row.binding_id = binding;
    row.session_key_b64 = protocol::b64_encode(key->span());
    row.app_sign_pub_b64 = protocol::b64_encode(req->app_sign_pub);
    row.added_at = store::rfc3339(now());
    row.send_seq = 1;
    row.recv_watermark = 0;
    try {
      store::insert_bridge_device(*opts_.store->lock(), row);
    } catch (const AppError& e) {
      log_line("[bridge]", "持久化配对设备失败（设备列表将为空，请检查 DB schema）: " + e.diagnostic());
    } catch (const std::exception& e) {
      log_line("[bridge]", std::string("持久化配对设备失败（设备列表将为空，请检查 DB schema）: ") + e.what());
    }
    protocol::wipe_bytes(row.session_key_b64.data(), row.session_key_b64.size());
  }
  {
    std::lock_guard lock(devices_mu_);
    DeviceChannel ch;
    ch.device_id = device_id;
    ch.session_key = *key;
    devices_[binding] = std::move(ch);
  }
  std::lock_guard lock(outbound_mu_);
  if (!outbound_) return;
  outbound_->push(Subscribe{binding});
  std::string paired = R"({"t":"paired"})";
  auto aad = protocol::envelope_aad(kEnvelopeVersion, static_cast<uint8_t>(EnvelopeKind::kData), binding, pc_device_id_,
                                    device_id, 0);
  auto sealed = protocol::seal_payload(*key, aad, protocol::as_bytes(paired));
  Bytes payload = std::holds_alternative<Bytes>(sealed) ? std::get<Bytes>(std::move(sealed)) : Bytes{};
  outbound_->push(envelope(EnvelopeKind::kData, binding, pc_device_id_, device_id, 0, std::move(payload)));
}

void BridgeManager::handle_data(const Envelope& env) {
  std::string device_id;
  protocol::SessionKey key;
  {
    std::lock_guard lock(devices_mu_);
    auto it = devices_.find(env.binding_id);
    if (it == devices_.end()) return;
    device_id = it->second.device_id;
    key = it->second.session_key;
  }
  auto aad = protocol::envelope_aad(env.v, static_cast<uint8_t>(env.kind), env.binding_id, env.from, env.to, env.seq);
  auto opened = protocol::open_payload(key, aad, env.payload);
  if (!std::holds_alternative<Bytes>(opened)) return;
  bool in_order = false;
  uint64_t watermark = 0;
  bool revoked = false;
  {
    std::lock_guard lock(devices_mu_);
    auto it = devices_.find(env.binding_id);
    if (it == devices_.end()) return;
    in_order = env.seq == it->second.recv_watermark + 1;
    if (in_order) it->second.recv_watermark = env.seq;
    watermark = it->second.recv_watermark;
    revoked = it->second.revoked;
  }
  queue_frame(envelope(EnvelopeKind::kAck, env.binding_id, pc_device_id_, device_id, watermark, {}));
  if (!in_order) return;
  persist_counters({env.binding_id});
  RequestSink sink;
  {
    std::lock_guard lock(sink_mu_);
    sink = sink_;
  }
  Bytes& plain = std::get<Bytes>(opened);
  if (sink) sink(env.binding_id, device_id, revoked, std::string(plain.begin(), plain.end()));
}

void BridgeManager::handle_ack(const Envelope& env) {
  std::lock_guard lock(devices_mu_);
  auto it = devices_.find(env.binding_id);
  if (it != devices_.end()) outbox_ack(it->second.outbox, env.seq);
}

void BridgeManager::persist_counters(const std::vector<std::string>& binding_ids) {
  if (!opts_.store || binding_ids.empty()) return;
  // Read the counters under the store lock's protection: a send or receive on another
  // thread between reading and writing must not make the stored values fall back.
  try {
    auto guard = opts_.store->lock();
    store::in_transaction(*guard, [&] {
      for (const auto& binding_id : binding_ids) {
        std::string device_id;
        int64_t send_seq = 0, watermark = 0;
        {
          std::lock_guard lock(devices_mu_);
          auto it = devices_.find(binding_id);
          if (it == devices_.end()) continue;
          device_id = it->second.device_id;
          send_seq = static_cast<int64_t>(it->second.outbox.next_seq);
          watermark = static_cast<int64_t>(it->second.recv_watermark);
        }
        store::update_bridge_device_seq(*guard, device_id, send_seq, watermark);
      }
    });
  } catch (const std::exception& e) {
    log_line("[bridge]", std::string("sequence numbers not stored: ") + e.what());
  }
}

void BridgeManager::send_to_device(const std::string& binding_id, const std::string& device_id,
                                   const std::string& json_text, MessageClass cls) {
  send_to_devices({{binding_id, device_id}}, json_text, cls);
}

void BridgeManager::send_to_devices(const std::vector<std::pair<std::string, std::string>>& to,
                                    const std::string& json_text, MessageClass cls) {
  std::lock_guard order(send_order_mu_);
  std::vector<std::string> sealed_for;
  std::vector<Frame> frames;
  {
    std::lock_guard lock(devices_mu_);
    for (const auto& [binding_id, device_id] : to) {
      auto it = devices_.find(binding_id);
      if (it == devices_.end()) continue;
      Outbox& box = it->second.outbox;
      if (cls == MessageClass::kEvent &&
          (box.pending.size() >= kOutboxEventLimit || box.bytes >= kOutboxEventBytes)) {
        continue;  // the device is far behind; it gets the task's state again when it reopens it
      }
      const uint64_t seq = box.next_seq;
      auto aad = protocol::envelope_aad(kEnvelopeVersion, static_cast<uint8_t>(EnvelopeKind::kData), binding_id,
                                        pc_device_id_, device_id, seq);
      auto sealed = protocol::seal_payload(it->second.session_key, aad, protocol::as_bytes(json_text));
      if (!std::holds_alternative<Bytes>(sealed)) continue;
      frames.push_back(envelope(EnvelopeKind::kData, binding_id, pc_device_id_, device_id, seq, std::get<Bytes>(sealed)));
      outbox_push(box, std::get<Bytes>(std::move(sealed)));
      sealed_for.push_back(binding_id);
    }
  }
  // Every seq is stored before its frame can leave: a restart never reuses one.
  persist_counters(sealed_for);
  for (auto& f : frames) queue_frame(std::move(f));
}

std::vector<std::string> BridgeManager::subscriptions() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(devices_mu_);
    for (const auto& [binding, ch] : devices_) out.push_back(binding);
  }
  std::lock_guard lock(pending_mu_);
  if (pending_ && now() < pending_->expires) out.push_back(pending_->bootstrap_binding);
  return out;
}

std::vector<Frame> BridgeManager::resend_pending() {
  std::vector<Frame> out;
  std::lock_guard lock(devices_mu_);
  for (const auto& [binding, ch] : devices_) {
    for (const auto& [seq, bytes] : ch.outbox.pending) {
      out.push_back(envelope(EnvelopeKind::kData, binding, pc_device_id_, ch.device_id, seq, bytes));
    }
  }
  return out;
}

std::optional<bool> BridgeManager::channel_revoked(const std::string& binding_id) {
  std::lock_guard lock(devices_mu_);
  auto it = devices_.find(binding_id);
  if (it == devices_.end()) return std::nullopt;
  return it->second.revoked;
}

// ---- Task subscribers ---------------------------------------------------------------------

void BridgeManager::subscribe_task(int64_t task_id, const std::string& binding_id, const std::string& device_id) {
  std::lock_guard lock(subscribers_mu_);
  subscribers_[task_id].insert({binding_id, device_id});
}

void BridgeManager::unsubscribe_task(int64_t task_id, const std::string& binding_id) {
  std::lock_guard lock(subscribers_mu_);
  auto it = subscribers_.find(task_id);
  if (it == subscribers_.end()) return;
  std::erase_if(it->second, [&](const auto& p) { return p.first == binding_id; });
  if (it->second.empty()) subscribers_.erase(it);
}

std::set<std::pair<std::string, std::string>> BridgeManager::task_subscribers(int64_t task_id) {
  std::lock_guard lock(subscribers_mu_);
  auto it = subscribers_.find(task_id);
  return it == subscribers_.end() ? std::set<std::pair<std::string, std::string>>{} : it->second;
}

}  // namespace tw::bridge
