// cli_path::read_login_shell_path with a stand-in login shell that prints the input's noise
// around the real answer: the first line is the PATH the shell reports (NUL bytes and line
// ends left out, as an environment value cannot hold them through `$(cat)`), the rest is
// "<noise before>\n\x01\n<noise after>". Whatever start-up files print, the PATH comes back.
#include <sys/stat.h>

#include <chrono>

#include "drivers/launch/cli_path.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto dir = [] {
    auto d = tw::fuzz::scratch_dir() / "login-shell";
    std::filesystem::create_directories(d);
    tw::fuzz::write_file(d / "sh",
                         "#!/bin/sh\n"
                         "d=$(dirname \"$0\")\n"
                         "cat \"$d/before\"\n"
                         "PATH=$(cat \"$d/path\") /bin/sh -c \"$3\"\n"
                         "cat \"$d/after\"\n");
    chmod((d / "sh").c_str(), 0755);
    return d;
  }();
  auto [first, rest] = tw::fuzz::cut(tw::fuzz::as_text(data, size), "\n");
  std::string path;
  for (char c : first)
    if (c != '\0' && c != '\n' && c != '\r') path += c;
  auto [before, after] = tw::fuzz::cut(rest, "\n\x01\n");
  tw::fuzz::write_file(dir / "path", path);
  tw::fuzz::write_file(dir / "before", before);
  tw::fuzz::write_file(dir / "after", after);
  auto got = tw::cli_path::read_login_shell_path((dir / "sh").string(), std::chrono::seconds(5));
  TW_FUZZ_CHECK(got.has_value(), "no PATH read");
  TW_FUZZ_CHECK(*got == path, "another PATH read: " + *got);
  return 0;
}
