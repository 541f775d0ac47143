// A private X server (Xvfb) for the tests that start the real window.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tw::testing {

// Started at construction in a process group of its own, ended (by its pid) with the object.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& screen = "1400x900x24");
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Whether Xvfb is installed.
  static bool available();
  // ":N", or empty when the server did not start within 60 s.
  const std::string& name() const { return name_; }
  // Whether the server still runs, or how it ended and what it said last, for a failure
  // message ("Xvfb of :1 was killed by signal 9").
  std::string state() const;

 private:
  pid_t pid_ = -1;
  std::string name_;
  // What the server prints, kept for state().
  std::filesystem::path log_;
};

}  // namespace tw::testing
