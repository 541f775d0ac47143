// Files the user opened TarnWheel with: collected from the first launch's arguments and
// from every later launch, kept until the front end takes them.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/app.h"
#include "dispatch/dispatcher.h"

namespace tw::open_with {

// Managed state; lives as long as the application.
class PendingOpenFiles {
 public:
  // Appends each path not already held (compared component by component), in order.
  void collect(const std::vector<std::filesystem::path>& paths);
  // Takes the whole list, leaving it empty.
  std::vector<std::filesystem::path> take();

 private:
  std::mutex mu_;
  std::vector<std::filesystem::path> paths_;
};

// The file arguments of a launch: switches, the program itself, missing files and
// folders are dropped; duplicates (by canonical path) keep the first spelling.
std::vector<std::filesystem::path> open_with_files_from_args(const std::vector<std::string>& args,
                                                             const std::filesystem::path& exe);

// A later launch's hand-off: raise the window; when files came, collect them and poke the
// front end with "open-with-files-available".
void open_with_notify(dispatch::App& app, const std::vector<std::filesystem::path>& files);

// Registers take_pending_open_files.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::open_with
