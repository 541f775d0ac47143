#include "store/bridge.h"

#include "store/db.h"

namespace tw::store {

namespace {

// The plain text of a secret column; a plain value of an earlier version reads as it is.
// Throws when a sealed value does not open here.
std::string open_secret(Conn& c, std::string stored) {
  if (auto clear = c.sealer().open(stored)) return *clear;
  return stored;
}

std::string text_column(Stmt& st, int col) {
  if (st.type(col) != SQLITE_TEXT) throw AppError::io("column " + std::to_string(col) + " is not text");
  return st.text(col);
}

}  // namespace

BridgeIdentity load_or_create_bridge_identity(Conn& c, const BridgeIdentity& candidate) {
  try {
    Stmt st(c, "SELECT pc_device_id, dh_secret_b64, sign_secret_b64 FROM bridge_config WHERE id = 1");
    if (st.step()) {
      BridgeIdentity id;
      id.pc_device_id = text_column(st, 0);
      id.dh_secret_b64 = open_secret(c, text_column(st, 1));
      id.sign_secret_b64 = open_secret(c, text_column(st, 2));
      return id;
    }
  } catch (const std::exception&) {
    // Any failure to read the row falls through to the insert, which then reports.
  }
  Stmt(c, "INSERT INTO bridge_config (id, pc_device_id, dh_secret_b64, sign_secret_b64) VALUES (1, ?1, ?2, ?3)")
      .bind(1, candidate.pc_device_id)
      .bind(2, c.sealer().seal(candidate.dh_secret_b64))
      .bind(3, c.sealer().seal(candidate.sign_secret_b64))
      .run();
  return candidate;
}

std::optional<std::pair<std::string, std::string>> get_bridge_relay(Conn& c) {
  try {
    Stmt st(c, "SELECT relay_url, relay_token FROM bridge_config WHERE id = 1");
    if (!st.step()) return std::nullopt;
    auto url = st.opt_text(0);
    auto token = st.opt_text(1);
    if (!url || !token) return std::nullopt;
    return std::make_pair(*url, open_secret(c, *token));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void set_bridge_relay(Conn& c, const std::string& relay_url, const std::string& relay_token) {
  Stmt(c, "UPDATE bridge_config SET relay_url = ?1, relay_token = ?2 WHERE id = 1")
      .bind(1, relay_url)
      .bind(2, c.sealer().seal(relay_token))
      .run();
}

void insert_bridge_device(Conn& c, const PairedDevice& d) {
  Stmt(c,
       "INSERT OR REPLACE INTO bridge_devices (device_id, binding_id, session_key_b64, app_sign_pub_b64, name, "
       "added_at, send_seq, recv_watermark) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)")
      .bind(1, d.device_id)
      .bind(2, d.binding_id)
      .bind(3, c.sealer().seal(d.session_key_b64))
      .bind(4, d.app_sign_pub_b64)
      .bind(5, d.name)
      .bind(6, d.added_at)
      .bind(7, d.send_seq)
      .bind(8, d.recv_watermark)
      .run();
}

void update_bridge_device_seq(Conn& c, const std::string& device_id, int64_t send_seq, int64_t recv_watermark) {
  Stmt(c, "UPDATE bridge_devices SET send_seq = ?2, recv_watermark = ?3 WHERE device_id = ?1")
      .bind(1, device_id)
      .bind(2, send_seq)
      .bind(3, recv_watermark)
      .run();
}

std::vector<PairedDevice> list_bridge_devices(Conn& c, bool active_only) {
  // Two fixed statements; the filter is never built from input.
  static constexpr const char* kAll =
      "SELECT device_id, binding_id, session_key_b64, app_sign_pub_b64, name, added_at, send_seq, recv_watermark, "
      "revoked_at FROM bridge_devices  ORDER BY added_at DESC";
  static constexpr const char* kActive =
      "SELECT device_id, binding_id, session_key_b64, app_sign_pub_b64, name, added_at, send_seq, recv_watermark, "
      "revoked_at FROM bridge_devices WHERE revoked_at IS NULL ORDER BY added_at DESC";
  Stmt st(c, active_only ? kActive : kAll);
  std::vector<PairedDevice> out;
  while (st.step()) {
    PairedDevice d;
    try {
      d.device_id = text_column(st, 0);
      d.binding_id = text_column(st, 1);
      d.session_key_b64 = open_secret(c, text_column(st, 2));
      d.app_sign_pub_b64 = text_column(st, 3);
      d.name = st.opt_text(4);
      d.added_at = text_column(st, 5);
      if (st.type(6) != SQLITE_INTEGER || st.type(7) != SQLITE_INTEGER) throw AppError::io("counters are not integers");
      d.send_seq = st.int64(6);
      d.recv_watermark = st.int64(7);
      d.revoked_at = st.opt_text(8);
    } catch (const AppError& e) {
      if (e.kind() == AppError::Kind::kIo) throw;
      throw AppError::io(e.text());
    } catch (const std::exception& e) {
      throw AppError::io(e.what());
    }
    out.push_back(std::move(d));
  }
  return out;
}

void revoke_bridge_device(Conn& c, const std::string& device_id, const std::string& revoked_at) {
  Stmt(c, "UPDATE bridge_devices SET revoked_at = ?2 WHERE device_id = ?1").bind(1, device_id).bind(2, revoked_at).run();
}

int64_t purge_revoked_bridge_devices(Conn& c, const std::string& cutoff) {
  return Stmt(c, "DELETE FROM bridge_devices WHERE revoked_at IS NOT NULL AND revoked_at < ?1").bind(1, cutoff).run();
}

}  // namespace tw::store
