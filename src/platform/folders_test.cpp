#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/core/core.h"
#include "platform/folders.h"
#include "platform/test_support.h"

namespace tw::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Folders, FollowBaseDirectoryVariables) {
  struct Case {
    const char* name;
    std::optional<std::string> data, config, state;
    std::string want_data, want_config, want_logs;
  };
  const Case cases[] = {
      {"defaults below HOME", std::nullopt, std::nullopt, std::nullopt,
       "/home/u/.local/share/com.tarnwheel.desktop", "/home/u/.config/com.tarnwheel.desktop",
       "/home/u/.local/state/com.tarnwheel.desktop/logs"},
      {"absolute values win", "/d", "/c", "/s", "/d/com.tarnwheel.desktop",
       "/c/com.tarnwheel.desktop", "/s/com.tarnwheel.desktop/logs"},
      {"relative and empty values are ignored", "rel/data", "", "./s",
       "/home/u/.local/share/com.tarnwheel.desktop", "/home/u/.config/com.tarnwheel.desktop",
       "/home/u/.local/state/com.tarnwheel.desktop/logs"},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv d("XDG_DATA_HOME", c.data), k("XDG_CONFIG_HOME", c.config),
        s("XDG_STATE_HOME", c.state);
    EXPECT_EQ(app_data_dir()->string(), c.want_data);
    EXPECT_EQ(app_config_dir()->string(), c.want_config);
    EXPECT_EQ(app_log_dir()->string(), c.want_logs);
  }
}

TEST(Folders, EnvVarRefusesInvalidUtf8) {
  ScopedEnv bad("TW_TEST_VAR", std::string("a\xff"));
  EXPECT_FALSE(env_var("TW_TEST_VAR"));
  ScopedEnv good("TW_TEST_VAR", std::string("密钥"));
  EXPECT_EQ(env_var("TW_TEST_VAR"), "密钥");
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));    // surrogate
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));  // emoji
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Folders, PrivateDirIsCreatedAndTightened) {
  TempDir tmp;
  const auto fresh = tmp.path() / "a" / "b" / "data";
  create_private_dir(fresh);
  EXPECT_EQ(mode_of(fresh), 0700u);

  const auto loose = tmp.path() / "loose";
  std::filesystem::create_directory(loose);
  ::chmod(loose.c_str(), 0755);
  create_private_dir(loose);
  EXPECT_EQ(mode_of(loose), 0700u);

  testing::write_file(tmp.path() / "file", "x");
  EXPECT_THROW(create_private_dir(tmp.path() / "file"), AppError);

  // Narrowed by the user: refused with the reason, never widened.
  for (mode_t narrow : {0000, 0500, 0300}) {
    SCOPED_TRACE(narrow);
    const auto shut = tmp.path() / ("shut" + std::to_string(narrow));
    std::filesystem::create_directory(shut);
    ::chmod(shut.c_str(), narrow);
    try {
      create_private_dir(shut);
      ADD_FAILURE() << "a narrowed folder was taken";
    } catch (const AppError& e) {
      EXPECT_NE(std::string(e.what()).find(shut.string() + ": its mode 0"), std::string::npos) << e.what();
    }
    EXPECT_EQ(mode_of(shut), narrow);
    ::chmod(shut.c_str(), 0700);
  }
}

}  // namespace
}  // namespace tw::platform
