// The application: process entry, start-up order, exit handling, and the registration of
// every room's commands. main() calls run() and nothing else.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/dispatcher.h"
#include "drivers/driver/task_settings.h"
#include "store/enums.h"

namespace tw::app {

// Runs TarnWheel until it is asked to exit; returns the process exit code.
int run(int argc, char** argv);

struct LaunchOptions {
  bool headless = false;
  uint16_t port = 0;
  std::vector<std::string> args;  // every argument after the program name, as given
};
// Reads --headless and --port N; everything is also kept in `args` for open-with, which
// skips switches itself. A bad --port value is an error (nothing).
std::optional<LaunchOptions> parse_launch_options(const std::vector<std::string>& argv);

// The value of a space-separated browser-argument variable with `arg` added once.
std::string append_browser_argument(const std::optional<std::string>& current, std::string_view arg);

// Registers the readers of every command whose subsystem is built.
void register_all_commands(dispatch::Dispatcher& d);

// Each family's own settings on a task row, by the family they serve, in family order.
std::vector<std::pair<store::CliKind, std::shared_ptr<const driver::FamilySettings>>> family_settings_table();

}  // namespace tw::app
