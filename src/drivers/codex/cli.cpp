#include "drivers/codex/cli.h"

namespace tw::codex {

cli_path::CliDependency codex_dependency() {
  cli_path::CliDependency d;
  d.id = "codex";
  d.name = "Codex CLI";
  d.executable = "codex";
  d.source_choice = cli_path::CliDependency::SourceChoice::kOffered;
  d.script = {.host = "https://chatgpt.com",
              .pipe_into = "sh",
              .path = "/codex/install.sh",
              .powershell = "irm {host}/codex/install.ps1 | iex"};
  d.release = cli_path::CliRelease{
      .repo = "openai/codex",
      .product = "Codex",
      .exe = "codex",
      .assets = {
          {"x86_64", {"codex-x86_64-unknown-linux-musl.tar.gz", "codex-x86_64-unknown-linux-musl"}},
          {"aarch64",
           {"codex-aarch64-unknown-linux-musl.tar.gz", "codex-aarch64-unknown-linux-musl"}}}};
  return d;
}

}  // namespace tw::codex
