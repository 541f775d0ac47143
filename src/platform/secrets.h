// Secrets at rest: sealing with XChaCha20-Poly1305 under the per-installation key, where
// that key lives (the Secret Service or a 0600 key file), and base64.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::platform {

using SecretKey = std::array<unsigned char, 32>;

// Seals values with XChaCha20-Poly1305 under one key. Sealed text: "twsealed1:" followed
// by base64 of nonce (24 bytes) and ciphertext with its tag. Thread-safe.
class SecretBox {
 public:
  explicit SecretBox(const SecretKey& key);
  ~SecretBox();

  static bool is_sealed(std::string_view text);
  std::string seal(std::string_view plain) const;
  // Throws AppError::invalid when the text is not a sealed value, or when it does not
  // open under this key (another installation's key, or damaged text). The text itself
  // is never part of the error.
  std::string open(std::string_view sealed) const;

 private:
  SecretKey key_;
};

// Where the installation key lives.
enum class KeyLocation { kSecretService, kKeyFile };

struct InstallationKey {
  SecretKey key;
  KeyLocation location;
};

// The Secret Service over D-Bus (org.freedesktop.secrets). `bus_address` empty means the
// user's session bus. Each call waits at most `timeout` for an answer.
class SecretServiceClient {
 public:
  explicit SecretServiceClient(std::string bus_address = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // The stored installation key; nothing when there is none; throws AppError::io when the
  // service does not answer, is locked, or holds a damaged value.
  std::optional<SecretKey> load();
  // Stores the key; throws AppError::io when the service does not answer or refuses.
  void store(const SecretKey& key);

 private:
  std::string address_;
  std::chrono::milliseconds timeout_;
};

// Whether the user's session bus may be there, judged by where the bus library looks for
// it (DBUS_SESSION_BUS_ADDRESS, else a "bus" socket in XDG_RUNTIME_DIR): false only when a
// connection could not be made, so that the library (and the six it brings) need not be
// loaded to learn it. Reads the environment: call it where nothing else writes it.
bool session_bus_may_exist();
// Why the key goes to its file when session_bus_may_exist() is false, for its line in the log.
inline constexpr std::string_view kNoSessionBus =
    "no session bus (DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR has no bus)";

// Loads the installation key, creating it on first use. Order: a key file
// `secrets.key` (0600) in `config_dir`; else the Secret Service when `service` is given
// and answers; a new key goes to the Secret Service when it takes it (a marker file then
// records that it lives there), else to the key file. When the marker says the key is in
// the Secret Service but that service does not give it back, this throws AppError::io
// instead of making a new key, so nothing sealed earlier becomes unreadable. `no_service`
// says why no service is given, when that is for a reason the user should read: a new key
// that goes to its file without asking one is then logged with it, as one that goes there
// because the service failed is.
InstallationKey load_or_create_installation_key(const std::filesystem::path& config_dir,
                                                SecretServiceClient* service,
                                                std::string_view no_service = {});

// Base64 (standard alphabet, padded).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tw::platform
