// A small filesystem (tmpfs) mounted over a folder, seen by this test process and by the
// programs it starts, so that a test can fill a program's disk to the last byte and free it
// again. The mount lives in a mount namespace of this process's own (inside a user namespace
// of its own when it is not root), so nothing outside the test sees it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tw::testing {

class SmallFilesystem {
 public:
  // Make it while the process has one thread only (a user namespace requires that); when the
  // system forbids it, `mounted()` is false and `reason()` says why.
  SmallFilesystem(const std::filesystem::path& at, size_t bytes);
  ~SmallFilesystem();
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

  // Takes every byte left with a filler file, then checks that not one more can be written.
  void fill();
  // Removes the filler.
  void free();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace tw::testing
