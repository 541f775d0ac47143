// OpenCode's CLI: where it lives (the row this room looks it up by) and the dependency
// entry the dependency manager lists, detects and installs it by.
#pragma once

#include "drivers/launch/cli_dependency.h"
#include "drivers/launch/cli_path.h"

namespace tw::opencode {

inline constexpr cli_path::CliFamily kOpencodeCli{.kind = "opencode",
                                                  .bin = "opencode",
                                                  .product = "OpenCode CLI",
                                                  .home = ".config/opencode",
                                                  .bin_dir = ".opencode/bin"};

cli_path::CliDependency opencode_dependency();

}  // namespace tw::opencode
