#include "drivers/opencode/cli.h"

namespace tw::opencode {

// Its install script has no Windows form: there the release is the official route.
cli_path::CliDependency opencode_dependency() {
  cli_path::CliDependency d;
  d.id = "opencode";
  d.name = "OpenCode CLI";
  d.executable = "opencode";
  d.source_choice = cli_path::CliDependency::SourceChoice::kOfferedReleaseOnWindows;
  d.script = {.host = "https://opencode.ai", .pipe_into = "bash", .path = "/install"};
  d.release =
      cli_path::CliRelease{.repo = "sst/opencode",
                           .product = "OpenCode",
                           .exe = "opencode",
                           .assets = {{"x86_64", {"opencode-linux-x64.tar.gz", "opencode"}},
                                      {"aarch64", {"opencode-linux-arm64.tar.gz", "opencode"}}}};
  return d;
}

}  // namespace tw::opencode
