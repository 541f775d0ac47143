#include "drivers/kimi/cli.h"

namespace tw::kimi {

cli_path::CliDependency kimi_dependency() {
  cli_path::CliDependency d;
  d.id = "kimi";
  d.name = "Kimi Code CLI";
  d.executable = "kimi";
  d.not_installable_hint = std::string(kKimiHint);
  return d;
}

}  // namespace tw::kimi
