// Hermes's CLI: where it lives (the row this room looks it up by) and the dependency entry
// the dependency manager lists, detects, installs and updates it by, with the ACP package
// its install adds to Hermes's virtual environment.
#pragma once

#include <filesystem>

#include "drivers/launch/cli_dependency.h"
#include "drivers/launch/cli_path.h"

namespace tw::hermes {

// Hermes keeps its configuration in ~/.hermes on this platform.
inline constexpr cli_path::CliFamily kHermesCli{.kind = "hermes",
                                                .bin = "hermes",
                                                .product = "Hermes",
                                                .home = ".hermes",
                                                .bin_dir = ".hermes/bin"};

cli_path::CliDependency hermes_dependency();

// Hermes's virtual environment: the root two folders above the executable (bin/hermes on
// Linux), the interpreter bin/python, the ACP package in lib/python*/site-packages/acp.
bool hermes_has_acp(const std::filesystem::path& hermes);
// Adds the ACP package to the virtual environment of the Hermes found, when it lacks it;
// a failure is only reported.
void ensure_hermes_acp_deps(const cli_path::InstallSteps& steps);

}  // namespace tw::hermes
