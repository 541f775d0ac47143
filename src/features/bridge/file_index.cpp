#include "features/bridge/file_index.h"

namespace tw::bridge {

FileIndex::FileIndex(Clock clock, Scan scan) : clock_(std::move(clock)), scan_(std::move(scan)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!scan_) scan_ = [](const std::filesystem::path& root) { return files::scan_workspace_files(root); };
}

FileIndex::FileList FileIndex::get(const std::filesystem::path& root) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(root);
    if (it != entries_.end() && clock_() - it->second.stored < kFileIndexLifetime) return it->second.files;
  }
  auto list = std::make_shared<const std::vector<files::FileHit>>(scan_(root));
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(root, Entry{clock_(), list});
  return list;
}

}  // namespace tw::bridge
