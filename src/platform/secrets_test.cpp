#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/core/core.h"
#include "platform/process.h"
#include "platform/secrets.h"
#include "platform/test_support.h"
#include "support/capture_stderr.h"

namespace tw::platform {
namespace {

using testing::TempDir;

SecretKey key_of(unsigned char fill) {
  SecretKey k;
  k.fill(fill);
  return k;
}

TEST(SecretBox, RoundTrips) {
  SecretBox box(key_of(7));
  const std::string cases[] = {"", "sk-ant-api03-abcdef", "口令 with ünïcode",
                               std::string("bin\0ary\xff", 8), std::string(100000, 'x')};
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.size());
    const std::string sealed = box.seal(plain);
    EXPECT_TRUE(SecretBox::is_sealed(sealed));
    EXPECT_EQ(sealed.find(plain.empty() ? "\x01" : plain), std::string::npos);
    EXPECT_EQ(box.open(sealed), plain);
  }
  // A fresh nonce every time: equal secrets do not give equal texts.
  EXPECT_NE(box.seal("same"), box.seal("same"));
}

TEST(SecretBox, WrongKeyOrDamageFailsClearlyAndLosesNothing) {
  SecretBox mine(key_of(1));
  SecretBox other(key_of(2));
  const std::string sealed = mine.seal("bot-token-123456");
  const std::string kept = sealed;

  try {
    other.open(sealed);
    ADD_FAILURE() << "opened with the wrong key";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kInvalid);
    EXPECT_NE(std::string(e.what()).find("cannot be opened with this installation's key"),
              std::string::npos);
    EXPECT_EQ(std::string(e.what()).find(sealed.substr(10)), std::string::npos);
  }
  EXPECT_EQ(sealed, kept);
  EXPECT_EQ(mine.open(sealed), "bot-token-123456");

  std::string flipped = sealed;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string text;
  };
  const Case bad[] = {
      {"flipped byte", flipped},
      {"truncated", sealed.substr(0, 20)},
      {"not base64", "twsealed1:***"},
      {"plain text", "bot-token-123456"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(mine.open(c.text), AppError);
  }
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(InstallationKey, KeyFileIsPrivateStableAndNeverReplaced) {
  TempDir tmp;
  const auto config = tmp.path() / "config";
  auto first = load_or_create_installation_key(config, nullptr);
  EXPECT_EQ(first.location, KeyLocation::kKeyFile);
  EXPECT_EQ(mode_of(config / "secrets.key"), 0600u);
  EXPECT_EQ(load_or_create_installation_key(config, nullptr).key, first.key);

  // Loosened by hand: tightened again, same key.
  ::chmod((config / "secrets.key").c_str(), 0644);
  EXPECT_EQ(load_or_create_installation_key(config, nullptr).key, first.key);
  EXPECT_EQ(mode_of(config / "secrets.key"), 0600u);

  // Damaged: an error, and the file stays as it is for the user to restore.
  testing::write_file(config / "secrets.key", "not a key\n");
  EXPECT_THROW(load_or_create_installation_key(config, nullptr), AppError);
  std::ifstream in(config / "secrets.key");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "not a key\n");
}

TEST(InstallationKey, KeyRecordedInSecretServiceIsNeverReplacedByANewFile) {
  TempDir tmp;
  testing::write_file(tmp.path() / "secrets.key.in-secret-service", "secret-service\n");
  // No service at all, and a service address where nothing answers.
  EXPECT_THROW(load_or_create_installation_key(tmp.path(), nullptr), AppError);
  SecretServiceClient nobody("unix:path=" + (tmp.path() / "no-bus").string(),
                             std::chrono::milliseconds(500));
  EXPECT_THROW(load_or_create_installation_key(tmp.path(), &nobody), AppError);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "secrets.key"));
}

TEST(InstallationKey, FallsBackToKeyFileWhenNoServiceAnswers) {
  TempDir tmp;
  SecretServiceClient nobody("unix:path=" + (tmp.path() / "no-bus").string(),
                             std::chrono::milliseconds(500));
  auto k = load_or_create_installation_key(tmp.path() / "cfg", &nobody);
  EXPECT_EQ(k.location, KeyLocation::kKeyFile);
  EXPECT_EQ(mode_of(tmp.path() / "cfg" / "secrets.key"), 0600u);
  SecretBox box(k.key);
  EXPECT_EQ(SecretBox(load_or_create_installation_key(tmp.path() / "cfg", &nobody).key)
                .open(box.seal("v")),
            "v");
}

// The bus library is opened at the first bus call. When it cannot be (here a file that is no
// library stands first on the library path of a second run of this test, in a process of
// its own), asking the Secret Service fails with the reason, one line says why the library
// did not load, and the new key goes to its file as when no service answers.
TEST(InstallationKey, WithoutTheBusLibraryTheServiceFailsWithTheReasonAndTheKeyGoesToItsFile) {
  if (const char* config = std::getenv("TW_TEST_KEY_FOLDER")) {
    SecretServiceClient service;
    try {
      service.load();
      ADD_FAILURE() << "the Secret Service answered without the bus library";
    } catch (const AppError& e) {
      EXPECT_NE(std::string(e.what()).find(std::strerror(ELIBACC)), std::string::npos) << e.what();
    }
    EXPECT_EQ(load_or_create_installation_key(config, &service).location, KeyLocation::kKeyFile);
    return;
  }
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "libs");
  testing::write_file(tmp.path() / "libs" / "libsystemd.so.0", "not a library\n");
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  SpawnOptions o;
  o.program = "/proc/self/exe";
  o.args = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  o.env.set("LD_LIBRARY_PATH", (tmp.path() / "libs").string());
  o.env.set("TW_TEST_KEY_FOLDER", (tmp.path() / "cfg").string());
  auto run = run_to_completion(std::move(o), std::chrono::seconds(60));
  EXPECT_TRUE(run.status.success()) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("[dbus] cannot load libsystemd"), std::string::npos) << run.err;
  EXPECT_EQ(mode_of(tmp.path() / "cfg" / "secrets.key"), 0600u);
}

// A new key that goes to its file because no service was asked still leaves the one line
// that says where it went and why; a key already in its file, or a caller that gives no
// reason (a test, a tool), leaves none.
TEST(InstallationKey, AKeyMadeWithoutAskingTheServiceIsLoggedWithTheReason) {
  TempDir tmp;
  const auto config = tmp.path() / "cfg";
  const std::string why = "no session bus";
  struct Case {
    const char* name;
    std::string_view reason;
    bool logged;
  };
  const Case cases[] = {
      {"a new key, with the reason", why, true},
      {"the same key again", why, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ::tw::testing::capture_stderr();
    auto key = load_or_create_installation_key(config, nullptr, k.reason);
    const std::string err = ::tw::testing::captured_stderr();
    EXPECT_EQ(key.location, KeyLocation::kKeyFile);
    EXPECT_EQ(err.find("[secrets] Secret Service unavailable; using a key file: no session bus\n") != std::string::npos,
              k.logged)
        << err;
  }
  ::tw::testing::capture_stderr();
  load_or_create_installation_key(tmp.path() / "other", nullptr);
  EXPECT_EQ(::tw::testing::captured_stderr(), "");
  EXPECT_EQ(mode_of(config / "secrets.key"), 0600u);
}

// A session bus is looked for where the bus library looks: the address variable, whatever
// it says, else a "bus" entry in the runtime folder. Only where neither can be is the
// answer no, and then the library is not loaded to say so.
TEST(InstallationKey, ASessionBusIsLookedForWhereTheBusLibraryLooks) {
  TempDir tmp;
  const auto with_bus = tmp.path() / "with-bus";
  const auto without = tmp.path() / "without";
  std::filesystem::create_directories(with_bus);
  std::filesystem::create_directories(without);
  testing::write_file(with_bus / "bus", "");
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  struct Case {
    const char* name;
    std::optional<std::string> address, runtime;
    bool may_exist;
  };
  const Case cases[] = {
      {"an address, no runtime folder", "unix:path=/nowhere", std::nullopt, true},
      {"an empty address", "", without.string(), true},
      {"a runtime folder with a bus", std::nullopt, with_bus.string(), true},
      {"a runtime folder without one", std::nullopt, without.string(), false},
      {"an empty runtime folder name", std::nullopt, "", false},
      {"neither", std::nullopt, std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.address ? ::setenv("DBUS_SESSION_BUS_ADDRESS", k.address->c_str(), 1) : ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    k.runtime ? ::setenv("XDG_RUNTIME_DIR", k.runtime->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(session_bus_may_exist(), k.may_exist);
  }
  for (const auto& s : saved) s.value ? ::setenv(s.name, s.value->c_str(), 1) : ::unsetenv(s.name);
}

}  // namespace
}  // namespace tw::platform
