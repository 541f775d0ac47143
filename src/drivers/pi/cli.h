// Pi's CLI: where it lives (the row this room looks it up by) and the dependency entry the
// dependency manager lists, detects, installs and updates it by.
#pragma once

#include "drivers/launch/cli_dependency.h"
#include "drivers/launch/cli_path.h"

namespace tw::pi {

inline constexpr cli_path::CliFamily kPiCli{
    .kind = "pi", .bin = "pi", .product = "Pi", .home = ".pi/agent"};

cli_path::CliDependency pi_dependency();

}  // namespace tw::pi
