// DeepSeek Harness's CLI: where it lives (the row this room looks it up by) and the
// dependency entry the dependency manager detects, installs and updates it by.
#pragma once

#include "drivers/launch/cli_dependency.h"
#include "drivers/launch/cli_path.h"

namespace tw::dsh {

inline constexpr cli_path::CliFamily kDshCli{
    .kind = "dsh", .bin = "dsh", .product = "DeepSeek Harness", .home = ".dsh"};

cli_path::CliDependency dsh_dependency();

}  // namespace tw::dsh
