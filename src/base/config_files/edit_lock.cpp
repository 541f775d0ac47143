// One mutex per configuration file path, for read-modify-write cycles.
#include <map>
#include <memory>
#include <mutex>

#include "base/config_files/config_files.h"

namespace tw::config_files {

namespace {

std::shared_ptr<std::mutex> mutex_for(const std::filesystem::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  key = key.lexically_normal();
  std::lock_guard l(registry_mu);
  auto& slot = registry[key.string()];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  // Forget paths nobody edits any more, so the map stays as small as the live edits.
  for (auto it = registry.begin(); it != registry.end();) {
    if (it->second.expired())
      it = registry.erase(it);
    else
      ++it;
  }
  return m;
}

}  // namespace

void with_file_edit_lock(const std::filesystem::path& path, const std::function<void()>& edit) {
  auto m = mutex_for(path);
  std::lock_guard l(*m);
  edit();
}

}  // namespace tw::config_files
