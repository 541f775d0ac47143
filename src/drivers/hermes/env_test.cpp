#include "drivers/hermes/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/core/core.h"

namespace tw::hermes_env {
namespace {

namespace fs = std::filesystem;

class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tw-env-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path root_;
};

TEST_F(EnvFileTest, BackupNames) {
  EXPECT_EQ(env_backup_path("/h/.hermes/.env"), fs::path("/h/.hermes/.env.bak"));
  EXPECT_EQ(env_backup_path("/h/vars.txt"), fs::path("/h/vars.txt.bak"));
  EXPECT_EQ(env_backup_path("/h/vars"), fs::path("/h/vars.bak"));
}

TEST_F(EnvFileTest, WritesLinesWithBackupOfThePreviousFile) {
  fs::path env = root_ / "hermes" / "deep" / ".env";
  write_env_file(env, {"A=1", "B=two"});  // the folder is created; nothing to back up
  EXPECT_EQ(read(env), "A=1\nB=two\n");
  EXPECT_FALSE(fs::exists(env_backup_path(env)));
  EXPECT_EQ(mode(env), 0600u);

  write_env_file(env, {"A=2"});
  write_env_file(env, {});
  EXPECT_EQ(read(env), "");  // no line feed at all
  EXPECT_EQ(read(env_backup_path(env)), "A=2\n");  // only the latest backup is kept
  EXPECT_EQ(mode(env_backup_path(env)), 0600u);
}

TEST_F(EnvFileTest, ExistingLooseModeBecomesPrivate) {
  fs::path env = root_ / ".env";
  std::ofstream(env) << "OLD=1\n";
  fs::permissions(env, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  write_env_file(env, {"NEW=1"});
  EXPECT_EQ(mode(env), 0600u);
  EXPECT_EQ(read(env_backup_path(env)), "OLD=1\n");
}

TEST_F(EnvFileTest, RefusesValuesWithLineBreaks) {
  fs::path env = root_ / ".env";
  std::ofstream(env) << "KEEP=1\n";
  for (std::string bad : {"A=x\nB=injected", "A=x\r"}) {
    SCOPED_TRACE(bad);
    try {
      write_env_file(env, {"OK=1", bad});
      ADD_FAILURE() << "written";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::kInvalid);
    }
  }
  EXPECT_EQ(read(env), "KEEP=1\n");
  EXPECT_FALSE(fs::exists(env_backup_path(env)));
}

TEST_F(EnvFileTest, FailuresAreIoErrorsWithTheSystemText) {
  struct Case {
    std::string name;
    fs::path env;
    std::string text;
  };
  std::ofstream(root_ / "plain-file") << "x";
  fs::create_directories(root_ / "dir" / ".env");
  std::vector<Case> cases = {
      {"a file in place of the folder", root_ / "plain-file" / ".env", "Not a directory"},
      {"a folder in place of the file is not copied", root_ / "dir" / ".env", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      write_env_file(c.env, {"A=1"});
      ADD_FAILURE() << "written";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::kIo);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(env_backup_path(c.env)));
  }
}

}  // namespace
}  // namespace tw::hermes_env
