// The remote bridge's two tables: the workbench's own identity and relay setting
// (`bridge_config`, one row) and the paired devices (`bridge_devices`). The four secret
// columns are sealed here on write and opened on read, so callers only see plain texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/connection.h"

namespace tw::store {

struct BridgeIdentity {
  std::string pc_device_id;
  std::string dh_secret_b64;
  std::string sign_secret_b64;
};

struct PairedDevice {
  std::string device_id;
  std::string binding_id;
  std::string session_key_b64;
  std::string app_sign_pub_b64;
  std::optional<std::string> name;
  std::string added_at;
  int64_t send_seq = 1;
  int64_t recv_watermark = 0;
  std::optional<std::string> revoked_at;
};

// The stored identity; when none can be read, the candidates after storing them (a failed
// insert throws Io).
BridgeIdentity load_or_create_bridge_identity(Conn& c, const BridgeIdentity& candidate);
// (relay_url, relay_token) when both are stored and readable; every failure gives none.
std::optional<std::pair<std::string, std::string>> get_bridge_relay(Conn& c);
// Updates the one row; without a row nothing changes.
void set_bridge_relay(Conn& c, const std::string& relay_url, const std::string& relay_token);
// Insert or replace by device id: a re-paired device comes back active.
void insert_bridge_device(Conn& c, const PairedDevice& d);
void update_bridge_device_seq(Conn& c, const std::string& device_id, int64_t send_seq, int64_t recv_watermark);
// Newest first. `active_only` leaves out revoked devices. A row that cannot be read (a
// session key that does not open) fails the whole listing.
std::vector<PairedDevice> list_bridge_devices(Conn& c, bool active_only);
void revoke_bridge_device(Conn& c, const std::string& device_id, const std::string& revoked_at);
// Deletes devices revoked before `cutoff` (RFC 3339 text); answers how many went.
int64_t purge_revoked_bridge_devices(Conn& c, const std::string& cutoff);

}  // namespace tw::store
