// Claude Code's and Qoder's CLIs: where each lives (the rows this room looks its CLIs up
// by) and the dependency entries the dependency manager lists, detects and installs them by.
#pragma once

#include <string_view>

#include "drivers/launch/cli_dependency.h"
#include "drivers/launch/cli_path.h"
#include "store/enums.h"

namespace tw::claude {

// Claude Code's own per-user install is searched after npm's global folder.
inline constexpr cli_path::CliFamily kClaudeCli{.kind = "claude",
                                                .bin = "claude",
                                                .product = "Claude Code",
                                                .home = ".claude",
                                                .bin_dir = ".claude/local",
                                                .bin_dir_after_npm = true};
// Qoder's installer puts its executable in a folder named like it.
inline constexpr cli_path::CliFamily kQoderCli{.kind = "qoder",
                                               .bin = "qodercli",
                                               .product = "Qoder CLI",
                                               .home = ".qoder",
                                               .bin_dir = ".qoder/bin/qodercli"};
// The row of a task's family, Claude Code or Qoder.
inline const cli_path::CliFamily& cli_of(store::CliKind kind) {
  return kind == store::CliKind::kQoder ? kQoderCli : kClaudeCli;
}

cli_path::CliDependency claude_dependency();
cli_path::CliDependency qoder_dependency();

// The release asset of Claude Code for a system ("linux", "macos", "windows") and an
// architecture ("x86_64", "aarch64"); its member is the executable's name.
cli_path::ReleaseAssetName claude_release_asset(std::string_view os, std::string_view arch);
// Sets "hasCompletedOnboarding" in ~/.claude.json, keeping the other keys, their order and
// the file's mode (temporary file and rename). Throws AppError::io naming the read or the
// write that failed.
void mark_claude_onboarded();

}  // namespace tw::claude
