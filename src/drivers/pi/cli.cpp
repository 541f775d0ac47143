#include "drivers/pi/cli.h"

#include "drivers/pi/pi.h"

namespace tw::pi {

cli_path::CliDependency pi_dependency() {
  cli_path::CliDependency d;
  d.id = "pi";
  d.name = "Pi";
  d.executable = "pi";
  // Pi checks for its own updates at start unless told not to; a probe must not reach out.
  d.probe_env = {{"PI_SKIP_VERSION_CHECK", "1"}, {"PI_OFFLINE", "1"}};
  d.npm_package = "@earendil-works/pi-coding-agent";
  d.update = cli_path::CliDependency::Update{.args = {"update", "--self"}};
  d.redeploy = [](const std::filesystem::path& dir) { deploy_pi_managed_bridge(dir); };
  return d;
}

}  // namespace tw::pi
