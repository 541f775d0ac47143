// The real families' CLI rows and dependency entries, registered as the program's start
// registers them (app/families.cpp's list, in its order; the app room's tests check that
// the two agree), for the tests of rooms below the application that look a CLI up by its
// kind or list the dependencies. register_family_dependencies needs the dependency manager
// and the family rooms linked; register_family_cli_rows needs neither.
#pragma once

#include <vector>

#include "drivers/claude/cli.h"
#include "drivers/codex/cli.h"
#include "drivers/dsh/cli.h"
#include "drivers/hermes/cli.h"
#include "drivers/kimi/cli.h"
#include "drivers/launch/cli_path.h"
#include "drivers/opencode/cli.h"
#include "drivers/pi/cli.h"
#include "features/deps/deps.h"

namespace tw::testkit {

inline std::vector<cli_path::CliFamily> family_cli_rows() {
  return {claude::kClaudeCli, codex::kCodexCli,  opencode::kOpencodeCli,
          kimi::kKimiCli,     claude::kQoderCli, hermes::kHermesCli,
          pi::kPiCli,         dsh::kDshCli};
}

inline std::vector<cli_path::CliDependency> family_dependencies() {
  return {claude::claude_dependency(), codex::codex_dependency(),  opencode::opencode_dependency(),
          kimi::kimi_dependency(),     claude::qoder_dependency(), hermes::hermes_dependency(),
          pi::pi_dependency(),         dsh::dsh_dependency()};
}

inline void register_family_cli_rows() {
  for (const auto& row : family_cli_rows()) cli_path::register_cli_family(row);
}

// The CLI rows as well: the dependency manager finds a family's CLI by its row.
inline void register_family_dependencies() {
  register_family_cli_rows();
  for (auto& entry : family_dependencies()) deps::register_cli_dependency(std::move(entry));
}

}  // namespace tw::testkit
