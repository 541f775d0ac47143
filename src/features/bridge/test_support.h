// A companion device for the room's tests, written with the protocol library only, as a
// second party would write it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "features/bridge/frames.h"
#include "protocol/protocol.h"
#include "support/family_settings.h"

namespace tw::bridge::testing {

// Every family's settings as set-up hands them to the bridge, in family order.
inline const std::vector<const driver::FamilySettings*>& all_device_families() {
  return testkit::all_family_settings_list();
}

inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A companion device written with the protocol library only, as a second party would.
struct Device {
  std::string id;
  protocol::DhKeypair dh = protocol::generate_dh_keypair();
  protocol::SigningKey sign = protocol::generate_signing_key();
  protocol::SessionKey key;
  std::string binding;
  std::string pc_id;
  uint64_t seq = 0;

  explicit Device(std::string name) : id(std::move(name)) {}

  // The pair envelope for a link's payload, and what the device derives from it.
  Envelope pair(const protocol::PairingPayload& p, std::optional<std::string> code = std::nullopt) {
    pc_id = p.pc_device_id;
    key = *protocol::derive_session_key(dh.secret, p.pc_dh_pub);
    binding = protocol::derive_binding_id(key);
    nlohmann::json req = {{"app_device_id", id},
                {"code", code.value_or(p.code)},
                {"app_sign_pub", protocol::b64_encode(sign.public_key)},
                {"app_dh_pub", protocol::b64_encode(dh.public_key)}};
    return raw_pair(p, req.dump());
  }
  Envelope raw_pair(const protocol::PairingPayload& p, const std::string& text) {
    return Envelope{2, EnvelopeKind::kPair, protocol::derive_pair_bootstrap_binding(p.code, p.pc_dh_pub), id,
                    p.pc_device_id, 0, Bytes(text.begin(), text.end())};
  }
  Envelope data(const std::string& text, uint64_t s, std::string to = "") {
    if (to.empty()) to = pc_id;
    auto aad = protocol::envelope_aad(2, 1, binding, id, to, s);
    auto sealed = protocol::seal_payload(key, aad, protocol::as_bytes(text));
    return Envelope{2, EnvelopeKind::kData, binding, id, pc_id, s, std::get<Bytes>(sealed)};
  }
  Envelope next(const std::string& text) { return data(text, ++seq); }
  // Opens a data envelope from the workbench, or nothing.
  std::optional<std::string> open(const Envelope& e) {
    auto aad = protocol::envelope_aad(e.v, static_cast<uint8_t>(e.kind), e.binding_id, e.from, e.to, e.seq);
    auto r = protocol::open_payload(key, aad, e.payload);
    if (!std::holds_alternative<Bytes>(r)) return std::nullopt;
    return str(std::get<Bytes>(r));
  }
};


}  // namespace tw::bridge::testing
