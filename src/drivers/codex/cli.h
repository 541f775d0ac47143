// Codex's CLI: where it lives (the row this room looks it up by) and the dependency entry
// the dependency manager lists, detects and installs it by.
#pragma once

#include <filesystem>

#include "drivers/launch/cli_dependency.h"
#include "drivers/launch/cli_path.h"

namespace tw::codex {

// CODEX_HOME is used untrimmed, but only when it is not blank.
inline constexpr cli_path::CliFamily kCodexCli{
    .kind = "codex",
    .bin = "codex",
    .product = "Codex CLI",
    .home = ".codex",
    .home_variable = "CODEX_HOME",
    .home_variable_unset_when = cli_path::CliFamily::Unset::kBlank};

// CODEX_HOME when set and not blank (used untrimmed), else ~/.codex. Throws
// AppError::internal "home_dir unavailable" when it needs the home folder and there is none.
inline std::filesystem::path codex_home_dir() {
  return cli_path::cli_config_home(kCodexCli);
}

cli_path::CliDependency codex_dependency();

}  // namespace tw::codex
