// Helpers of the Hermes room tests: a private HOME with a Hermes home in it. PyYAML, which
// they run on the files they write, is in support/pyyaml.h.
#pragma once

#include <filesystem>

#include "support/testkit.h"

namespace tw::hermes::testing {

namespace fs = std::filesystem;

// HOME points into a fresh folder for the test's life, so ~/.hermes is the test's own.
class HermesHome {
 public:
  HermesHome() : env_("HOME", dir_.path().string()) {}
  fs::path home() const { return dir_.path() / ".hermes"; }
  fs::path config() const { return home() / "config.yaml"; }
  fs::path backup() const { return home() / "config.yaml.bak"; }
  fs::path env() const { return home() / ".env"; }

 private:
  testkit::TempDir dir_{"tw-hermes"};
  testkit::ScopedEnv env_;
};

}  // namespace tw::hermes::testing
