// libcurl is loaded when the first transfer is made, not when the program starts: with
// the TLS, Kerberos, LDAP, SSH and IDN libraries it brings along it is a third of every
// library the program maps, and the dynamic loader spent about 7 ms of each start on it
// although nothing in the start makes an HTTP request. The functions the program calls
// are defined here under their own names and forward to the library, which is opened
// once (RTLD_LOCAL: its symbols stay out of the global scope) and initialised at once.
// When it cannot be opened, every transfer fails with curl's own "failed init" code.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <sys/socket.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "base/core/core.h"

namespace {

struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  bool ok = false;
};

const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    const bool loaded = tw::load_library("libcurl.so.4", "[http]", "cannot load libcurl", [](void* lib) {
      return tw::bind_symbol(lib, "curl_global_init", c.global_init) &&
             tw::bind_symbol(lib, "curl_easy_init", c.easy_init) &&
             tw::bind_symbol(lib, "curl_easy_setopt", c.easy_setopt) &&
             tw::bind_symbol(lib, "curl_easy_getinfo", c.easy_getinfo) &&
             tw::bind_symbol(lib, "curl_easy_perform", c.easy_perform) &&
             tw::bind_symbol(lib, "curl_easy_cleanup", c.easy_cleanup) &&
             tw::bind_symbol(lib, "curl_easy_strerror", c.easy_strerror) &&
             tw::bind_symbol(lib, "curl_slist_append", c.slist_append) &&
             tw::bind_symbol(lib, "curl_slist_free_all", c.slist_free_all) &&
             tw::bind_symbol(lib, "curl_multi_init", c.multi_init) &&
             tw::bind_symbol(lib, "curl_multi_setopt", c.multi_setopt) &&
             tw::bind_symbol(lib, "curl_multi_add_handle", c.multi_add_handle) &&
             tw::bind_symbol(lib, "curl_multi_remove_handle", c.multi_remove_handle) &&
             tw::bind_symbol(lib, "curl_multi_socket_action", c.multi_socket_action) &&
             tw::bind_symbol(lib, "curl_multi_info_read", c.multi_info_read) &&
             tw::bind_symbol(lib, "curl_multi_cleanup", c.multi_cleanup);
    }).empty();
    if (!loaded) return;
    // Global set-up is not safe to run beside other threads' transfers; here it runs once,
    // before any handle exists.
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      tw::log_line("[http]", "libcurl's global set-up failed");
      return;
    }
    c.ok = true;
  });
  return c;
}

// setopt's one argument is read by the option's type, as libcurl reads it: the option
// numbers are grouped by type (long, object pointer, function pointer, curl_off_t, blob).
template <class Option, class Code, class Handle>
Code forward_option(Code (*set)(Handle*, Option, ...), Handle* h, Option option, va_list args) {
  const long n = static_cast<long>(option);
  if (n < CURLOPTTYPE_OBJECTPOINT) return set(h, option, va_arg(args, long));
  if (n < CURLOPTTYPE_FUNCTIONPOINT) return set(h, option, va_arg(args, void*));
  if (n < CURLOPTTYPE_OFF_T) return set(h, option, va_arg(args, void (*)()));
  if (n < CURLOPTTYPE_BLOB) return set(h, option, va_arg(args, curl_off_t));
  return set(h, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  (void)flags;  // the loader initialises with the default flags, the only ones used
  return curl().ok ? CURLE_OK : CURLE_FAILED_INIT;
}

namespace {

// libcurl opens its sockets without close-on-exec: a process started meanwhile by a library
// that closes nothing (a web view's helper) would hold our connection. Every socket of
// every transfer is opened here instead, with the flag set by the call that makes it.
curl_socket_t open_socket_cloexec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

CURL* curl_easy_init() {
  if (!curl().ok) return nullptr;
  CURL* h = curl().easy_init();
  if (h) curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket_cloexec);
  return h;
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc = forward_option(curl().easy_setopt, h, option, args);
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every query takes one pointer to its answer
  va_end(args);
  return curl().easy_getinfo(h, info, out);
}

CURLcode curl_easy_perform(CURL* h) { return curl().ok ? curl().easy_perform(h) : CURLE_FAILED_INIT; }

void curl_easy_cleanup(CURL* h) {
  if (curl().ok) curl().easy_cleanup(h);
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().ok ? curl().easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().ok ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().ok) curl().slist_free_all(list);
}

CURLM* curl_multi_init() { return curl().ok ? curl().multi_init() : nullptr; }

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  if (!curl().ok) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  CURLMcode rc = forward_option(curl().multi_setopt, m, option, args);
  va_end(args);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return curl().ok ? curl().multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return curl().ok ? curl().multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_socket_action(CURLM* m, curl_socket_t s, int mask, int* running) {
  return curl().ok ? curl().multi_socket_action(m, s, mask, running) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  if (!curl().ok) {
    if (left) *left = 0;
    return nullptr;
  }
  return curl().multi_info_read(m, left);
}

CURLMcode curl_multi_cleanup(CURLM* m) { return curl().ok ? curl().multi_cleanup(m) : CURLM_INTERNAL_ERROR; }

}  // extern "C"
