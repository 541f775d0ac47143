#include <nlohmann/json.hpp>

#include "protocol/protocol.h"

namespace tw::protocol {

std::string pairing_payload_json(const PairingPayload& p) {
  nlohmann::ordered_json j;
  j["v"] = p.v;
  j["pc_sign_pub"] = b64_encode(p.pc_sign_pub);
  j["pc_dh_pub"] = b64_encode(p.pc_dh_pub);
  j["pc_device_id"] = p.pc_device_id;
  j["code"] = p.code;
  return j.dump();
}

std::string pairing_link(const PairingPayload& p) {
  return "tarnwheel://pair?d=" + b64url_encode(as_bytes(pairing_payload_json(p)));
}

}  // namespace tw::protocol
