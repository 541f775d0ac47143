#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "platform/test_support.h"

namespace tw::platform {
namespace {

using testing::TempDir;

bool libssl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/libssl.so") != std::string::npos;
}

// Runs this test again in a process of its own (so that nothing else of this binary has
// made a TLS call first), with `env` added; the second run's output.
RunOutput run_alone(const std::vector<std::pair<std::string, std::string>>& env) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  SpawnOptions o;
  o.program = "/proc/self/exe";
  o.args = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  o.env.set("TW_TEST_TLS_ALONE", "1");
  for (const auto& [k, v] : env) o.env.set(k, v);
  return run_to_completion(std::move(o), std::chrono::seconds(60));
}

// libssl is mapped by the first TLS call, not by the loader: a process that makes none never
// maps it, and the one that makes one gets a working context from the real library.
TEST(OpensslLoader, TheLibraryIsOpenedAtTheFirstTlsCall) {
  if (std::getenv("TW_TEST_TLS_ALONE")) {
    EXPECT_FALSE(libssl_mapped());
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(libssl_mapped());
    // A call that goes through to the library and back: the options set are the options read.
    EXPECT_NE(SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION) & SSL_OP_NO_COMPRESSION, 0u);
    EXPECT_EQ(SSL_CTX_set_default_verify_paths(ctx), 1);
    SSL* ssl = SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    // A handshake with nothing to talk to wants to read, as the real library answers.
    BIO* inner = nullptr;
    BIO* outer = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&inner, 0, &outer, 0), 1);
    SSL_set_bio(ssl, inner, inner);
    EXPECT_EQ(SSL_get_error(ssl, SSL_connect(ssl)), SSL_ERROR_WANT_READ);
    EXPECT_GT(BIO_ctrl_pending(outer), 0u);  // the client's hello, waiting to be sent
    SSL_free(ssl);
    BIO_free(outer);
    SSL_CTX_free(ctx);
    return;
  }
  auto run = run_alone({});
  EXPECT_TRUE(run.status.success()) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("[tls]"), std::string::npos) << run.err;
}

// Without the library (a file that is no library stands first on the library path) no
// context can be made, nothing else is reached, and one line says why.
TEST(OpensslLoader, WithoutTheLibraryNoContextIsMadeAndOneLineSaysWhy) {
  if (std::getenv("TW_TEST_TLS_ALONE")) {
    EXPECT_EQ(TLS_client_method(), nullptr);
    EXPECT_EQ(SSL_CTX_new(TLS_client_method()), nullptr);
    EXPECT_EQ(ERR_get_error(), 0u);
    EXPECT_EQ(ERR_reason_error_string(1), nullptr);
    EXPECT_FALSE(libssl_mapped());
    return;
  }
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "libs");
  testing::write_file(tmp.path() / "libs" / "libssl.so.3", "not a library\n");
  auto run = run_alone({{"LD_LIBRARY_PATH", (tmp.path() / "libs").string()}});
  EXPECT_TRUE(run.status.success()) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  const std::string line = "[tls] cannot load libssl, secure connections cannot be made: ";
  const auto at = run.err.find(line);
  EXPECT_NE(at, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(line, at + 1), std::string::npos) << "once only: " << run.err;
}

}  // namespace
}  // namespace tw::platform
