// Checks run inside a real GTK window of the test's own: WebKit must live on a process's
// main thread and must not be torn down by exit handlers on another, so the window runs in
// a child process whose main thread runs GTK, the checks run on a second thread there and
// report back through a pipe, and the child leaves with _exit. The waits are generous and
// end as soon as their condition holds; a failure says what did not happen and ends with
// the tail of the child's stderr.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dispatch/window.h"
#include "support/virtual_display.h"

namespace tw::testing {

struct WindowCheckLimits {
  // For the window to open.
  std::chrono::seconds open{120};
  // For the whole run, checks included.
  std::chrono::seconds run{240};
};

// Opens the window on `display` (the child's DISPLAY, for the clients its checks start too)
// and runs `checks` in it; they answer what failed, empty when nothing did.
::testing::AssertionResult run_checks_in_window(
    const VirtualDisplay& display,
    const std::function<std::string(dispatch::WindowControl&)>& checks,
    WindowCheckLimits limits = {});

}  // namespace tw::testing
