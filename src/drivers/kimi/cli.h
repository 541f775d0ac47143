// Kimi Code's CLI: where it lives (the row this room looks it up by) and the dependency
// entry the dependency manager lists and detects it by.
#pragma once

#include <filesystem>

#include "drivers/launch/cli_dependency.h"
#include "drivers/launch/cli_path.h"

namespace tw::kimi {

inline constexpr cli_path::CliFamily kKimiCli{.kind = "kimi",
                                              .bin = "kimi",
                                              .product = "Kimi Code",
                                              .home = ".kimi-code",
                                              .home_variable = "KIMI_CODE_HOME",
                                              .bin_dir = ".kimi-code/bin"};

// KIMI_CODE_HOME when set and not empty (used untrimmed), else ~/.kimi-code. Throws
// AppError::internal "home_dir unavailable" when it needs the home folder and there is none.
inline std::filesystem::path kimi_code_home() {
  return cli_path::cli_config_home(kKimiCli);
}

inline constexpr std::string_view kKimiHint = "Kimi Code CLI 暂不支持应用内一键安装,请访问官网安装";

cli_path::CliDependency kimi_dependency();

}  // namespace tw::kimi
