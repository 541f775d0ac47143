// The hooks of each file as this process last listed or wrote them.
#include "agent_config/hooks/positions.h"

#include <map>
#include <mutex>

#include "base/core/core.h"

namespace tw::hooks {

namespace {

std::mutex g_mu;
std::map<std::string, std::string>& seen() {
  static std::map<std::string, std::string> m;
  return m;
}

std::string key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return (ec ? path : abs).lexically_normal().string();
}

}  // namespace

void remember_hook_positions(const std::filesystem::path& file, std::string state) {
  std::lock_guard l(g_mu);
  seen()[key(file)] = std::move(state);
}

void check_hook_positions(const std::filesystem::path& file, const std::string& state) {
  std::lock_guard l(g_mu);
  auto it = seen().find(key(file));
  if (it != seen().end() && it->second != state) throw AppError::invalid("钩子配置已被修改，请刷新后重试");
}

}  // namespace tw::hooks
