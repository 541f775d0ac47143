#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/core/core.h"
#include "platform/folders.h"
#include "platform/secrets.h"

namespace tw::platform {

namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kLabel = "TarnWheel secrets key";

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MsgDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MsgPtr = std::unique_ptr<sd_bus_message, MsgDeleter>;

class BusError {
 public:
  ~BusError() { sd_bus_error_free(&e); }
  sd_bus_error e = SD_BUS_ERROR_NULL;
};

[[noreturn]] void fail(const std::string& what, int r, const sd_bus_error* e = nullptr) {
  std::string text = "Secret Service: " + what + ": ";
  text += (e != nullptr && e->message != nullptr) ? e->message : std::strerror(-r);
  throw AppError::io(text);
}

void check(int r, const char* what) {
  if (r < 0) fail(what, r);
}

BusPtr connect(const std::string& address, std::chrono::milliseconds timeout) {
  sd_bus* raw = nullptr;
  int r;
  if (address.empty()) {
    r = sd_bus_open_user(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  BusPtr bus(raw);
  if (r < 0) fail("connect", r);
  sd_bus_set_method_call_timeout(bus.get(), static_cast<uint64_t>(timeout.count()) * 1000);
  return bus;
}

MsgPtr call(sd_bus* bus, sd_bus_message* m, const char* what) {
  BusError err;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus, m, 0, &err.e, &reply);
  if (r < 0) fail(what, r, &err.e);
  return MsgPtr(reply);
}

MsgPtr new_call(sd_bus* bus, const char* path, const char* iface, const char* method) {
  sd_bus_message* m = nullptr;
  check(sd_bus_message_new_method_call(bus, &m, kService, path, iface, method), method);
  return MsgPtr(m);
}

void append_attributes(sd_bus_message* m) {
  check(sd_bus_message_open_container(m, 'a', "{ss}"), "attributes");
  check(sd_bus_message_append(m, "{ss}", "application", std::string(kAppIdentifier).c_str()),
        "attributes");
  check(sd_bus_message_append(m, "{ss}", "purpose", "secrets-key"), "attributes");
  check(sd_bus_message_close_container(m), "attributes");
}

// The "plain" algorithm: the value crosses the user's own session bus unencrypted, which
// only the user's processes can read.
std::string open_session(sd_bus* bus) {
  auto m = new_call(bus, kServicePath, kServiceIface, "OpenSession");
  check(sd_bus_message_append(m.get(), "sv", "plain", "s", ""), "OpenSession");
  auto reply = call(bus, m.get(), "OpenSession");
  check(sd_bus_message_skip(reply.get(), "v"), "OpenSession");
  const char* path = nullptr;
  check(sd_bus_message_read(reply.get(), "o", &path), "OpenSession");
  return path;
}

std::vector<std::string> read_paths(sd_bus_message* m) {
  std::vector<std::string> out;
  check(sd_bus_message_enter_container(m, 'a', "o"), "object list");
  const char* p = nullptr;
  int r;
  while ((r = sd_bus_message_read(m, "o", &p)) > 0) out.emplace_back(p);
  check(r, "object list");
  check(sd_bus_message_exit_container(m), "object list");
  return out;
}

}  // namespace

bool session_bus_may_exist() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;  // even an empty one is the library's to refuse
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::filesystem::path(runtime) / "bus").c_str(), &st) == 0;
}

SecretServiceClient::SecretServiceClient(std::string bus_address, std::chrono::milliseconds timeout)
    : address_(std::move(bus_address)), timeout_(timeout) {}

std::optional<SecretKey> SecretServiceClient::load() {
  BusPtr bus = connect(address_, timeout_);
  const std::string session = open_session(bus.get());

  auto search = new_call(bus.get(), kServicePath, kServiceIface, "SearchItems");
  append_attributes(search.get());
  auto found = call(bus.get(), search.get(), "SearchItems");
  auto unlocked = read_paths(found.get());
  auto locked = read_paths(found.get());
  if (unlocked.empty() && locked.empty()) return std::nullopt;
  if (unlocked.empty()) {
    auto m = new_call(bus.get(), kServicePath, kServiceIface, "Unlock");
    check(sd_bus_message_append(m.get(), "ao", 1, locked.front().c_str()), "Unlock");
    auto reply = call(bus.get(), m.get(), "Unlock");
    unlocked = read_paths(reply.get());
    // Unlocking would need the user to answer a prompt; we do not show one at start-up.
    if (unlocked.empty()) throw AppError::io("Secret Service: the keyring holding the key is locked");
  }

  auto get = new_call(bus.get(), unlocked.front().c_str(), kItemIface, "GetSecret");
  check(sd_bus_message_append(get.get(), "o", session.c_str()), "GetSecret");
  auto reply = call(bus.get(), get.get(), "GetSecret");
  check(sd_bus_message_enter_container(reply.get(), 'r', "oayays"), "GetSecret");
  const char* ignored_session = nullptr;
  check(sd_bus_message_read(reply.get(), "o", &ignored_session), "GetSecret");
  const void* params = nullptr;
  std::size_t params_len = 0;
  check(sd_bus_message_read_array(reply.get(), 'y', &params, &params_len), "GetSecret");
  const void* value = nullptr;
  std::size_t value_len = 0;
  check(sd_bus_message_read_array(reply.get(), 'y', &value, &value_len), "GetSecret");
  SecretKey key;
  if (value_len != key.size()) throw AppError::io("Secret Service: the stored key is damaged");
  std::memcpy(key.data(), value, key.size());
  return key;
}

void SecretServiceClient::store(const SecretKey& key) {
  BusPtr bus = connect(address_, timeout_);
  const std::string session = open_session(bus.get());
  auto m = new_call(bus.get(), kDefaultCollection, kCollectionIface, "CreateItem");
  sd_bus_message* msg = m.get();
  check(sd_bus_message_open_container(msg, 'a', "{sv}"), "CreateItem");
  check(sd_bus_message_append(msg, "{sv}", "org.freedesktop.Secret.Item.Label", "s", kLabel),
        "CreateItem");
  check(sd_bus_message_open_container(msg, 'e', "sv"), "CreateItem");
  check(sd_bus_message_append(msg, "s", "org.freedesktop.Secret.Item.Attributes"), "CreateItem");
  check(sd_bus_message_open_container(msg, 'v', "a{ss}"), "CreateItem");
  append_attributes(msg);
  check(sd_bus_message_close_container(msg), "CreateItem");
  check(sd_bus_message_close_container(msg), "CreateItem");
  check(sd_bus_message_close_container(msg), "CreateItem");
  check(sd_bus_message_open_container(msg, 'r', "oayays"), "CreateItem");
  check(sd_bus_message_append(msg, "o", session.c_str()), "CreateItem");
  check(sd_bus_message_append_array(msg, 'y', nullptr, 0), "CreateItem");
  check(sd_bus_message_append_array(msg, 'y', key.data(), key.size()), "CreateItem");
  check(sd_bus_message_append(msg, "s", "application/octet-stream"), "CreateItem");
  check(sd_bus_message_close_container(msg), "CreateItem");
  check(sd_bus_message_append(msg, "b", 1), "CreateItem");
  auto reply = call(bus.get(), msg, "CreateItem");
  const char* item = nullptr;
  const char* prompt = nullptr;
  check(sd_bus_message_read(reply.get(), "oo", &item, &prompt), "CreateItem");
  if (item == nullptr || std::strcmp(item, "/") == 0) {
    throw AppError::io("Secret Service: the default collection is locked");
  }
}

}  // namespace tw::platform
