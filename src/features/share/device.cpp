// The device identity and the request signature. The machine uid never leaves the
// machine: only the first 16 hex digits of a salted hash of it do.
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "base/core/core.h"
#include "base/text/text.h"
#include "features/share/share.h"

namespace tw::share {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackKey = "share_device_fallback_uid";

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 0xF]);
  }
  return out;
}

std::optional<std::string> read_uid_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream b;
  b << in.rdbuf();
  std::string uid(helpers::trim_unicode(b.str()));
  if (uid.empty()) return std::nullopt;
  return uid;
}

std::string new_uuid_v4() {
  unsigned char b[16];
  if (sodium_init() < 0) throw AppError::internal("libsodium could not be initialised");
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace

std::vector<fs::path> default_machine_id_files() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex(out, sizeof out);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  // The multi-part form takes a key of any length (a long one is hashed first, as the
  // standard says); the one-shot form wants exactly 32 bytes.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, out);
  return hex(out, sizeof out);
}

std::string share_device_id(store::Conn& c, const std::vector<fs::path>& sources) {
  std::optional<std::string> uid;
  for (const auto& p : sources) {
    if ((uid = read_uid_file(p))) break;
  }
  if (!uid) {
    try {
      if (auto stored = store::get_setting(c, kFallbackKey)) {
        std::string t(helpers::trim_unicode(*stored));
        if (!t.empty()) uid = t;
      }
    } catch (const std::exception&) {
      // An unreadable setting counts as none.
    }
  }
  if (!uid) {
    uid = new_uuid_v4();
    try {
      store::set_setting(c, kFallbackKey, *uid);
    } catch (const std::exception&) {
      // The new id is used even when it could not be kept.
    }
  }
  std::string trimmed(helpers::trim_unicode(*uid));
  return sha256_hex("tarnwheel-share:" + trimmed).substr(0, 16);
}

std::string share_sign_request(std::string_view access_key, uint64_t timestamp, std::string_view method,
                               std::string_view path, std::string_view body, std::string_view device_id) {
  std::string upper(method);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  std::string text = std::to_string(timestamp) + "\n" + upper + "\n" + std::string(path) + "\n" + sha256_hex(body) +
                     "\n" + std::string(device_id);
  return hmac_sha256_hex(access_key, text);
}

uint64_t share_timestamp(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) throw AppError::io("系统时钟早于 1970");
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

ShareClientConfig share_client_config(store::Conn& c, const std::vector<fs::path>& sources) {
  store::ShareConfig config = store::get_share_config(c);
  ShareClientConfig out;
  out.server_url = effective_share_server_url(config);
  out.access_key = effective_share_access_key(config);
  out.device_id = share_device_id(c, sources);
  return out;
}

}  // namespace tw::share
