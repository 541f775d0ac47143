// The window lives in a module of its own, loaded only when a window is wanted: GTK and
// WebKitGTK bring close to two hundred shared libraries, which a headless process should
// neither map nor relocate. The module is built with the program and carried inside it, so
// the program stays one file and the two can never come from different builds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/window.h"

namespace tw::shell::window_module {

// What the program hands the module; the module reaches nothing else of the program.
struct Host {
  std::string url;
  std::string_view logo_png;  // the packaged logo, empty when there is none
  void (*log)(std::string_view tag, std::string_view message) = nullptr;
  std::function<void(dispatch::WindowControl&)> on_ready;
  // Called once the main page's view exists, before its web process is started.
  std::function<void()> on_view_made;
  // Where the window keeps its size and maximised state between runs (its folder is made
  // when first written); empty: the window starts at its default size and keeps nothing.
  std::string state_file;
  // Why WebKit's sandbox cannot start on this machine (already logged); none when it can,
  // and then every web process the window makes runs in it.
  std::optional<std::string> web_sandbox_problem;
};

// Runs the window on the calling thread until it closes; false when it could not be made.
using RunFn = bool (*)(const Host& host);
// Closes the window from any thread (ends the run even before the window exists).
using QuitFn = void (*)();

inline constexpr const char* kRunSymbol = "tw_window_module_run";
inline constexpr const char* kQuitSymbol = "tw_window_module_quit";

}  // namespace tw::shell::window_module
