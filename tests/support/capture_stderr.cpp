#include "support/capture_stderr.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tw::testing {

namespace {
int g_saved = -1;
std::string g_file;
}  // namespace

void capture_stderr() {
  std::fflush(stderr);
  std::string name = (std::filesystem::temp_directory_path() / "tw-stderr-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0 || g_saved >= 0) {
    std::perror("capture_stderr");
    std::abort();
  }
  g_file = name;
  g_saved = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

std::string captured_stderr() {
  std::fflush(stderr);
  if (g_saved < 0) return {};
  ::dup2(g_saved, 2);
  ::close(g_saved);
  g_saved = -1;
  std::ifstream in(g_file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  std::remove(g_file.c_str());
  return text;
}

}  // namespace tw::testing
