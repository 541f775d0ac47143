// The application: process entry, set-up, the command dispatcher and the state every
// command reaches. main() calls run() and nothing else.
#pragma once

namespace tw::app {

// Runs TarnWheel until it is asked to exit; returns the process exit code.
int run(int argc, char** argv);

}  // namespace tw::app
