#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/core/core.h"
#include "platform/secrets.h"

namespace tw::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSealedPrefix = "twsealed1:";
constexpr const char* kKeyFileName = "secrets.key";
// Present when the key was put into the Secret Service; from then on a missing answer
// is an error, never a reason to make a second key.
constexpr const char* kKeyMarkerName = "secrets.key.in-secret-service";

void ensure_sodium() {
  if (sodium_init() < 0) throw AppError::internal("libsodium could not be initialised");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// ---------------------------------------------------------------------------------------
// SecretBox

SecretBox::SecretBox(const SecretKey& key) : key_(key) { ensure_sodium(); }

SecretBox::~SecretBox() { sodium_memzero(key_.data(), key_.size()); }

bool SecretBox::is_sealed(std::string_view text) { return text.starts_with(kSealedPrefix); }

std::string SecretBox::seal(std::string_view plain) const {
  std::string raw(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                      crypto_aead_xchacha20poly1305_ietf_ABYTES,
                  '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(raw.data());
  randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &clen,
      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr, 0, nullptr,
      nonce, key_.data());
  raw.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + clen);
  return std::string(kSealedPrefix) + base64_encode(raw);
}

std::string SecretBox::open(std::string_view sealed) const {
  if (!is_sealed(sealed)) throw AppError::invalid("value is not a sealed secret");
  auto raw = base64_decode(sealed.substr(kSealedPrefix.size()));
  constexpr std::size_t kMin =
      crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (!raw || raw->size() < kMin) throw AppError::invalid("sealed secret is damaged");
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
  const auto* cipher = nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  const std::size_t clen = raw->size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  std::string plain(clen - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long plen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()),
                                                 &plen, nullptr, cipher, clen, nullptr, 0, nonce,
                                                 key_.data()) != 0) {
    throw AppError::invalid(
        "sealed secret cannot be opened with this installation's key (sealed under another key, "
        "or damaged); it has been left unchanged");
  }
  plain.resize(plen);
  return plain;
}

// ---------------------------------------------------------------------------------------
// Installation key

namespace {

std::optional<SecretKey> read_key_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw AppError::io("read " + path.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    // Someone loosened it; the key must stay private to the user.
    ::fchmod(fd, 0600);
    log_line("[secrets]", "key file permissions were too open; reset to 0600: " + path.string());
  }
  std::string text(256, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) throw AppError::io("read " + path.string() + ": " + std::strerror(errno));
  text.resize(static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  auto raw = base64_decode(text);
  if (!raw || raw->size() != SecretKey{}.size()) {
    // Never replace it: every sealed value depends on it.
    throw AppError::io("secrets key file is damaged: " + path.string());
  }
  SecretKey key;
  std::memcpy(key.data(), raw->data(), key.size());
  sodium_memzero(raw->data(), raw->size());
  return key;
}

void write_private_file(const fs::path& path, std::string_view content) {
  const fs::path tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw AppError::io("write " + tmp.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  const bool ok = ::write(fd, content.data(), content.size()) ==
                      static_cast<ssize_t>(content.size()) &&
                  ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    throw AppError::io("write " + tmp.string() + ": " + std::strerror(err));
  }
  // link() instead of rename(): two first starts racing must not end with two keys.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    if (e == EEXIST) return;
    throw AppError::io("write " + path.string() + ": " + std::strerror(e));
  }
  ::unlink(tmp.c_str());
  // The name is on disk before anything is sealed with the key it names: a crash must not
  // leave sealed values behind a key file that never reached the disk.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) {
    const int e = errno;
    if (dfd >= 0) ::close(dfd);
    throw AppError::io("write " + path.string() + ": " + std::strerror(e));
  }
  ::close(dfd);
}

}  // namespace

InstallationKey load_or_create_installation_key(const fs::path& config_dir,
                                                SecretServiceClient* service, std::string_view no_service) {
  ensure_sodium();
  const fs::path key_file = config_dir / kKeyFileName;
  const fs::path marker = config_dir / kKeyMarkerName;

  if (auto key = read_key_file(key_file)) return {*key, KeyLocation::kKeyFile};

  std::error_code ec;
  const bool in_service = fs::exists(marker, ec);
  if (in_service) {
    if (service == nullptr) {
      throw AppError::io("the secrets key is kept in the Secret Service, which is not available");
    }
    auto key = service->load();  // throws when the service does not answer
    if (!key) throw AppError::io("the secrets key is missing from the Secret Service");
    return {*key, KeyLocation::kSecretService};
  }

  fs::create_directories(config_dir, ec);
  if (ec) throw AppError::io(config_dir.string() + ": " + ec.message());

  if (service != nullptr) {
    try {
      if (auto key = service->load()) {
        write_private_file(marker, "secret-service\n");
        return {*key, KeyLocation::kSecretService};
      }
      SecretKey key;
      randombytes_buf(key.data(), key.size());
      service->store(key);
      // Read it back: a service that accepts and forgets must not hold our only copy.
      auto back = service->load();
      if (back && *back == key) {
        write_private_file(marker, "secret-service\n");
        return {key, KeyLocation::kSecretService};
      }
      log_line("[secrets]", "Secret Service did not keep the key; using a key file");
    } catch (const AppError& e) {
      log_line("[secrets]", std::string("Secret Service unavailable; using a key file: ") + e.what());
    }
  } else if (!no_service.empty()) {
    log_line("[secrets]", "Secret Service unavailable; using a key file: " + std::string(no_service));
  }

  SecretKey key;
  randombytes_buf(key.data(), key.size());
  const std::string text = base64_encode({reinterpret_cast<const char*>(key.data()), key.size()});
  write_private_file(key_file, text + "\n");
  // Another start may have won the race; its key is the one on disk.
  auto stored = read_key_file(key_file);
  if (!stored) throw AppError::io("secrets key file vanished: " + key_file.string());
  return {*stored, KeyLocation::kKeyFile};
}

}  // namespace tw::platform
