// libsystemd is opened at the first bus call, not by the loader at every start: with the
// five libraries it brings (libcap, libgcrypt, libgpg-error, liblzma, liblz4) it was a
// quarter of every library the program maps, while a start with a key file makes no bus
// call at all; only the Secret Service, logind's sleep lock and the file manager's
// "show item" speak D-Bus. The functions those rooms call are defined here under their
// own names and forward to the library, opened once with its symbols kept out of the
// global scope (the variadic ones through their va_list forms). Without the library every
// call fails as a bus call that cannot connect fails: a negative errno (ELIBACC, "cannot
// access a needed shared library"), which each caller reports in its own words, and one
// line saying why the library did not load.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

#include "base/core/core.h"

namespace {

#define TW_SD_BUS_FUNCTIONS(X)                                                                           \
  X(sd_bus_open_user) X(sd_bus_open_system) X(sd_bus_new) X(sd_bus_set_address) X(sd_bus_set_bus_client) \
  X(sd_bus_start) X(sd_bus_set_method_call_timeout) X(sd_bus_flush_close_unref) X(sd_bus_call)           \
  X(sd_bus_call_methodv) X(sd_bus_message_new_method_call) X(sd_bus_message_unref)                      \
  X(sd_bus_message_appendv) X(sd_bus_message_append_array) X(sd_bus_message_open_container)              \
  X(sd_bus_message_close_container) X(sd_bus_message_readv) X(sd_bus_message_read_array)                 \
  X(sd_bus_message_enter_container) X(sd_bus_message_exit_container) X(sd_bus_message_skip)              \
  X(sd_bus_error_free)

struct SdBus {
#define TW_SLOT(name) decltype(&::name) name = nullptr;
  TW_SD_BUS_FUNCTIONS(TW_SLOT)
#undef TW_SLOT
  bool ok = false;
};

const SdBus& lib() {
  static SdBus b;
  static std::once_flag once;
  std::call_once(once, [] {
    b.ok = tw::load_library("libsystemd.so.0", "[dbus]", "cannot load libsystemd, the session and system buses are out of reach",
                            [](void* handle) {
                              bool all = true;
#define TW_BIND(name) all = all && tw::bind_symbol(handle, #name, b.name);
                              TW_SD_BUS_FUNCTIONS(TW_BIND)
#undef TW_BIND
                              return all;
                            })
               .empty();
  });
  return b;
}

constexpr int kUnavailable = -ELIBACC;

}  // namespace

extern "C" {

int sd_bus_open_user(sd_bus** ret) { return lib().ok ? lib().sd_bus_open_user(ret) : kUnavailable; }
int sd_bus_open_system(sd_bus** ret) { return lib().ok ? lib().sd_bus_open_system(ret) : kUnavailable; }
int sd_bus_new(sd_bus** ret) { return lib().ok ? lib().sd_bus_new(ret) : kUnavailable; }
int sd_bus_set_address(sd_bus* bus, const char* address) {
  return lib().ok ? lib().sd_bus_set_address(bus, address) : kUnavailable;
}
int sd_bus_set_bus_client(sd_bus* bus, int b) { return lib().ok ? lib().sd_bus_set_bus_client(bus, b) : kUnavailable; }
int sd_bus_start(sd_bus* bus) { return lib().ok ? lib().sd_bus_start(bus) : kUnavailable; }
int sd_bus_set_method_call_timeout(sd_bus* bus, uint64_t usec) {
  return lib().ok ? lib().sd_bus_set_method_call_timeout(bus, usec) : kUnavailable;
}
// A bus or message exists only when the library made it, so without the library there is
// nothing to release.
sd_bus* sd_bus_flush_close_unref(sd_bus* bus) { return lib().ok ? lib().sd_bus_flush_close_unref(bus) : nullptr; }
sd_bus_message* sd_bus_message_unref(sd_bus_message* m) { return lib().ok ? lib().sd_bus_message_unref(m) : nullptr; }
void sd_bus_error_free(sd_bus_error* e) {
  if (lib().ok) lib().sd_bus_error_free(e);
}

int sd_bus_call(sd_bus* bus, sd_bus_message* m, uint64_t usec, sd_bus_error* ret_error, sd_bus_message** reply) {
  return lib().ok ? lib().sd_bus_call(bus, m, usec, ret_error, reply) : kUnavailable;
}
int sd_bus_call_method(sd_bus* bus, const char* destination, const char* path, const char* interface,
                       const char* member, sd_bus_error* ret_error, sd_bus_message** reply, const char* types, ...) {
  if (!lib().ok) return kUnavailable;
  va_list ap;
  va_start(ap, types);
  int r = lib().sd_bus_call_methodv(bus, destination, path, interface, member, ret_error, reply, types, ap);
  va_end(ap);
  return r;
}
int sd_bus_message_new_method_call(sd_bus* bus, sd_bus_message** m, const char* destination, const char* path,
                                   const char* interface, const char* member) {
  return lib().ok ? lib().sd_bus_message_new_method_call(bus, m, destination, path, interface, member) : kUnavailable;
}

int sd_bus_message_append(sd_bus_message* m, const char* types, ...) {
  if (!lib().ok) return kUnavailable;
  va_list ap;
  va_start(ap, types);
  int r = lib().sd_bus_message_appendv(m, types, ap);
  va_end(ap);
  return r;
}
int sd_bus_message_append_array(sd_bus_message* m, char type, const void* ptr, size_t size) {
  return lib().ok ? lib().sd_bus_message_append_array(m, type, ptr, size) : kUnavailable;
}
int sd_bus_message_open_container(sd_bus_message* m, char type, const char* contents) {
  return lib().ok ? lib().sd_bus_message_open_container(m, type, contents) : kUnavailable;
}
int sd_bus_message_close_container(sd_bus_message* m) {
  return lib().ok ? lib().sd_bus_message_close_container(m) : kUnavailable;
}
int sd_bus_message_read(sd_bus_message* m, const char* types, ...) {
  if (!lib().ok) return kUnavailable;
  va_list ap;
  va_start(ap, types);
  int r = lib().sd_bus_message_readv(m, types, ap);
  va_end(ap);
  return r;
}
int sd_bus_message_read_array(sd_bus_message* m, char type, const void** ptr, size_t* size) {
  return lib().ok ? lib().sd_bus_message_read_array(m, type, ptr, size) : kUnavailable;
}
int sd_bus_message_enter_container(sd_bus_message* m, char type, const char* contents) {
  return lib().ok ? lib().sd_bus_message_enter_container(m, type, contents) : kUnavailable;
}
int sd_bus_message_exit_container(sd_bus_message* m) {
  return lib().ok ? lib().sd_bus_message_exit_container(m) : kUnavailable;
}
int sd_bus_message_skip(sd_bus_message* m, const char* types) {
  return lib().ok ? lib().sd_bus_message_skip(m, types) : kUnavailable;
}

}  // extern "C"
