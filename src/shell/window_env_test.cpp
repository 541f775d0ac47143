#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/shell.h"

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The window's own process goes without GL only until its view exists: whatever ends the
// window's run, the variables read as before (or mean what unset meant), so nothing the
// program starts afterwards inherits them.
TEST(WindowEnvironment, IsPutBackWhenTheWindowCannotBeMade) {
  struct Case {
    std::optional<std::string> gdk_gl;
    std::string gdk_gl_after;
  };
  const Case cases[] = {{std::nullopt, ""}, {std::string("always"), "always"}};
  const auto display = env("DISPLAY");
  const auto wayland = env("WAYLAND_DISPLAY");
  for (const auto& c : cases) {
    ::unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    ::unsetenv("__EGL_VENDOR_LIBRARY_DIRS");
    if (c.gdk_gl) ::setenv("GDK_GL", c.gdk_gl->c_str(), 1);
    else ::unsetenv("GDK_GL");
    ::setenv("DISPLAY", ":0", 1);
    tw::shell::prepare_window_environment();
    EXPECT_EQ(env("GDK_GL"), "disable");
    EXPECT_EQ(env("__EGL_VENDOR_LIBRARY_DIRS"), "/nonexistent");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(tw::shell::run_window("http://127.0.0.1:1/", nullptr));
    EXPECT_EQ(env("GDK_GL"), c.gdk_gl_after);
    EXPECT_EQ(env("__EGL_VENDOR_LIBRARY_DIRS"), "/etc/glvnd/egl_vendor.d:/usr/share/glvnd/egl_vendor.d");
  }
  // A vendor the user named by file is left to load as asked.
  ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/usr/share/glvnd/egl_vendor.d/50_mesa.json", 1);
  ::unsetenv("GDK_GL");
  tw::shell::prepare_window_environment();
  EXPECT_EQ(env("GDK_GL"), std::nullopt);
  ::unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  ::unsetenv("__EGL_VENDOR_LIBRARY_DIRS");
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  if (wayland) ::setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
}

}  // namespace
