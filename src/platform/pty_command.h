// A command line prepared for a pseudo-terminal, as a plain value: drivers hand it to the
// terminals room without reaching the terminal code.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tw::platform {

// A prepared command line to run in a pseudo-terminal: the program and its arguments as
// an argv vector, environment pairs applied in order on top of the inherited environment,
// the working folder, and the label the terminal is shown with.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;
  std::string label;
  bool operator==(const PtyCommand&) const = default;
};

}  // namespace tw::platform
