#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/core/core.h"
#include "platform/path_settling.h"
#include "platform/sd_bus.h"
#include "shell/shell.h"

extern char** environ;

namespace tw::shell {

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

bool open_with_system(const std::string& target) {
  // argv, never a command line: the target cannot become shell syntax.
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  platform::wait_for_settled_path();
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    log_line("[opener]", "xdg-open could not be started");
    return false;
  }
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

bool reveal_in_folder(const std::string& path) {
  // FileManager1.ShowItems selects the file in the user's file manager.
  sd_bus* bus = nullptr;
  bool shown = false;
  if (sd_bus_open_user(&bus) >= 0) {
    std::string uri = "file://" + std::filesystem::absolute(path).string();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    shown = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems", &error, nullptr, "ass", 1,
                               uri.c_str(), "") >= 0;
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
  }
  if (shown) return true;
  return open_with_system(std::filesystem::path(path).parent_path().string());
}

}  // namespace tw::shell
