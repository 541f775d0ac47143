// The main of every test binary: before any test runs, the process gets a HOME, a temporary
// folder and XDG folders of its own, made under the temporary folder it was given, and a
// PATH of the system's folders only. A test that forgets to isolate itself then writes into
// that home, never the developer's, and finds only what scripts/setup installed, never a CLI
// the developer installed globally. The folder goes when the binary ends.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Where Debian's packages put their programs; everything the tests run lives there.
constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

fs::path make_sandbox() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "tw-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("tw-test: cannot make the test's own folder");
    std::exit(2);
  }
  // Others may pass through, never list: some tests run a child as another user in a
  // folder of their own below it.
  ::chmod(tmpl.c_str(), 0711);
  return tmpl;
}

void set(const char* name, const fs::path& value) {
  fs::create_directories(value);
  ::setenv(name, value.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const fs::path sandbox = make_sandbox();
  const fs::path home = sandbox / "home";
  set("HOME", home);
  set("TMPDIR", sandbox / "tmp");
  // GoogleTest's own temporary files (a captured stream) go where this names, else to /tmp.
  set("TEST_TMPDIR", sandbox / "tmp");
  set("XDG_CONFIG_HOME", home / ".config");
  set("XDG_DATA_HOME", home / ".local" / "share");
  set("XDG_CACHE_HOME", home / ".cache");
  set("XDG_STATE_HOME", home / ".local" / "state");
  ::setenv("PATH", kSystemPath, 1);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(sandbox, ec);
  return rc;
}
