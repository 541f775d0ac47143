#include "drivers/dsh/cli.h"

namespace tw::dsh {

cli_path::CliDependency dsh_dependency() {
  cli_path::CliDependency d;
  d.id = "dsh";
  d.name = "DeepSeek Harness";
  d.executable = "dsh";
  d.in_full_scan = false;
  d.npm_package = "@deepseek-ai/dsh";
  d.update = cli_path::CliDependency::Update{.through_npm = true};
  return d;
}

}  // namespace tw::dsh
