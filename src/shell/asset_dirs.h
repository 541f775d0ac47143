// The folders /asset may serve from, and the one way a file under them is opened: relative
// to the folder's own descriptor, never by a path checked first and opened later.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tw::shell {

// An open descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Each allowed folder and file holds a descriptor. Allowing the same one again refreshes it
// instead of adding another, and past kMaxEntries of a kind the one allowed longest ago is
// released: a page that previews thousands of images must not use up the process's
// descriptors (the store and new connections need them).
class AssetDirs {
 public:
  static constexpr size_t kMaxEntries = 256;

  // Allows the regular files under `dir`. False when it is not an openable folder.
  bool allow(const std::filesystem::path& dir);
  // Allows exactly one regular file (not its folder). False when it is not one.
  bool allow_file(const std::filesystem::path& file);

  // Opens the regular file `raw` names for reading when it lies under an allowed folder.
  // The name is resolved beneath the folder's descriptor: a link that leads out of the
  // folder, or is swapped for one while we look, is never followed. Empty when refused.
  UniqueFd open(const std::string& raw) const;

 private:
  struct Dir {
    std::filesystem::path canonical;  // the folder with every link resolved
    std::filesystem::path given;      // as it was allowed, so names through that spelling match too
    UniqueFd fd;                      // O_PATH descriptor held while the folder is allowed
  };
  struct File {
    std::filesystem::path canonical;
    std::filesystem::path given;
    UniqueFd parent;   // O_PATH descriptor of the folder that holds it
    std::string name;  // opened beneath `parent` without following a link
  };
  mutable std::mutex mu_;
  std::vector<Dir> dirs_;    // oldest first
  std::vector<File> files_;  // oldest first
};

}  // namespace tw::shell
