// libssl (and the libcrypto it brings) is opened at the first TLS call, not by the loader at
// every start: the two hold more relocations than every other library the program maps
// together, libcrypto binds all of its functions as it is loaded, and a start makes no TLS
// call at all; only the bridge's and the bots' connections to outside services do. The
// functions those connections call (through Asio's TLS streams) are defined here under
// their own names and forward to the library, opened once with its symbols kept out of the
// global scope; the compiler holds each definition to OpenSSL's own declaration. Without
// the library a TLS context cannot be made (a null context, which Asio reports as a
// failure of its own), so nothing reaches the functions that need one, and one line says
// why the library did not load.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string>
#include <type_traits>

#include "base/core/core.h"

namespace {

// Return type, name, parameters and the arguments that pass them on.
#define TW_OPENSSL_FUNCTIONS(X)                                                                                  \
  X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))                              \
  X(size_t, BIO_ctrl_pending, (BIO * b), (b))                                                                     \
  X(int, BIO_free, (BIO * a), (a))                                                                                \
  X(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),                         \
    (bio1, writebuf1, bio2, writebuf2))                                                                           \
  X(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))                                              \
  X(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))                                       \
  X(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))                                \
  X(void, ERR_clear_error, (void), ())                                                                            \
  X(unsigned long, ERR_get_error, (void), ())                                                                     \
  X(const char*, ERR_lib_error_string, (unsigned long e), (e))                                                    \
  X(const char*, ERR_reason_error_string, (unsigned long e), (e))                                                 \
  X(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))                  \
  X(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))                                                                   \
  X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))                                        \
  X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))                                        \
  X(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))                                      \
  X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))                                                      \
  X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))                             \
  X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))                                                \
  X(int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))                             \
  X(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))                                       \
  X(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))           \
  X(int, SSL_accept, (SSL * ssl), (ssl))                                                                          \
  X(int, SSL_connect, (SSL * ssl), (ssl))                                                                         \
  X(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))                          \
  X(void, SSL_free, (SSL * ssl), (ssl))                                                                           \
  X(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))                                              \
  X(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))                                                \
  X(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())                                                          \
  X(int, SSL_get_shutdown, (const SSL* ssl), (ssl))                                                               \
  X(int, SSL_get_verify_mode, (const SSL* s), (s))                                                                \
  X(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))                                                                        \
  X(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))                                              \
  X(void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))                                          \
  X(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data))                                     \
  X(void, SSL_set_verify, (SSL * s, int mode, SSL_verify_cb callback), (s, mode, callback))                       \
  X(int, SSL_shutdown, (SSL * s), (s))                                                                            \
  X(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))                                       \
  X(const SSL_METHOD*, TLS_client_method, (void), ())                                                             \
  X(const SSL_METHOD*, TLS_method, (void), ())                                                                    \
  X(const SSL_METHOD*, TLS_server_method, (void), ())                                                             \
  X(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))                                  \
  X(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))                                      \
  X(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))                          \
  X(int, X509_check_host, (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),         \
    (x, chk, chklen, flags, peername))                                                                            \
  X(int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags), (x, ipasc, flags))

struct OpenSsl {
#define TW_SLOT(ret, name, params, args) decltype(&::name) name = nullptr;
  TW_OPENSSL_FUNCTIONS(TW_SLOT)
#undef TW_SLOT
};

const OpenSsl& lib() {
  static OpenSsl o;
  static std::once_flag once;
  std::call_once(once, [] {
    // All or none: each forwarder asks only for its own function.
    OpenSsl bound;
    if (tw::load_library("libssl.so.3", "[tls]", "cannot load libssl, secure connections cannot be made", [&](void* handle) {
          bool all = true;
#define TW_BIND(ret, name, params, args) all = all && tw::bind_symbol(handle, #name, bound.name);
          TW_OPENSSL_FUNCTIONS(TW_BIND)
#undef TW_BIND
          return all;
        }).empty()) {
      o = bound;
    }
  });
  return o;
}

// Without the library: what the function answers when it has nothing (a null pointer, 0,
// no error), which only the calls that come before any context can see.
template <class F, class... A>
auto forward(F f, A... a) {
  using R = std::invoke_result_t<F, A...>;
  if constexpr (std::is_void_v<R>) {
    if (f) f(a...);
  } else {
    return f ? f(a...) : R{};
  }
}

}  // namespace

extern "C" {

#define TW_FORWARD(ret, name, params, args) \
  ret name params { return forward(lib().name TW_COMMA_ARGS args); }
#define TW_COMMA_ARGS(...) __VA_OPT__(, ) __VA_ARGS__
TW_OPENSSL_FUNCTIONS(TW_FORWARD)
#undef TW_COMMA_ARGS
#undef TW_FORWARD

}  // extern "C"
