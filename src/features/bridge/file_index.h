// The bridge's own cache of workspace file lists for device searches: one list per root,
// reused for 30 seconds and then scanned again. Lists are shared, never copied.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "features/files/files.h"

namespace tw::bridge {

inline constexpr std::chrono::seconds kFileIndexLifetime{30};

class FileIndex {
 public:
  using FileList = std::shared_ptr<const std::vector<files::FileHit>>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Scan = std::function<std::vector<files::FileHit>(const std::filesystem::path& root)>;

  // Empty: the steady clock and files::scan_workspace_files.
  explicit FileIndex(Clock clock = {}, Scan scan = {});

  // The root's list, scanned when none younger than the lifetime is kept. The scan runs
  // without the lock: two searches of a stale root may both scan, the later list wins.
  FileList get(const std::filesystem::path& root);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point stored;
    FileList files;
  };
  Clock clock_;
  Scan scan_;
  std::mutex mu_;
  std::map<std::filesystem::path, Entry> entries_;  // compared as paths; replaced, never removed
};

}  // namespace tw::bridge
