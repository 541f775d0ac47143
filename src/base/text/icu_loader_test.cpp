#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text/text.h"

extern char** environ;

namespace tw::helpers {
namespace {

bool icu_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/libicuuc.so") != std::string::npos;
}

struct Alone {
  bool passed = false;
  std::string err;
};

// Runs this test again in a process of its own (so that nothing else of this binary has
// called ICU first), with `extra` added to the environment.
Alone run_alone(const std::vector<std::string>& extra) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const auto err_path = std::filesystem::temp_directory_path() / ("icu-loader-" + std::to_string(::getpid()) + ".err");
  std::vector<std::string> env = {"TW_TEST_ICU_ALONE=1"};
  env.insert(env.end(), extra.begin(), extra.end());
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::vector<char*> argv = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Alone out;
  const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return out;
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  out.err = text.str();
  std::filesystem::remove(err_path);
  return out;
}

// ICU is mapped by the first call that needs it, not by the loader: the process has it only
// after the first case fold, which the real library then does.
TEST(IcuLoader, TheLibraryIsOpenedAtTheFirstCall) {
  if (std::getenv("TW_TEST_ICU_ALONE")) {
    EXPECT_FALSE(icu_mapped());
    EXPECT_EQ(lower("ÄÖÜ Straße"), "äöü straße");
    EXPECT_TRUE(icu_mapped());
    return;
  }
  auto run = run_alone({});
  EXPECT_TRUE(run.passed) << run.err;
  EXPECT_EQ(run.err.find("[text]"), std::string::npos) << run.err;
}

// Without the library (a file that is no library stands first on the library path) text
// keeps its case, as when ICU fails, and one line says why, once.
TEST(IcuLoader, WithoutTheLibraryTextKeepsItsCaseAndOneLineSaysWhy) {
  if (std::getenv("TW_TEST_ICU_ALONE")) {
    EXPECT_EQ(lower("ÄÖÜ Straße"), "ÄÖÜ Straße");
    EXPECT_EQ(lower("ABC"), "ABC");
    return;
  }
  const auto libs = std::filesystem::temp_directory_path() / ("icu-loader-libs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(libs);
  std::ofstream(libs / ("libicuuc.so." U_ICU_VERSION_SHORT)) << "not a library\n";
  auto run = run_alone({"LD_LIBRARY_PATH=" + libs.string()});
  std::filesystem::remove_all(libs);
  EXPECT_TRUE(run.passed) << run.err;
  const std::string line = "[text] cannot load ICU, text keeps its case and letters are not told apart: ";
  const auto at = run.err.find(line);
  EXPECT_NE(at, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(line, at + 1), std::string::npos) << "once only: " << run.err;
}

}  // namespace
}  // namespace tw::helpers
