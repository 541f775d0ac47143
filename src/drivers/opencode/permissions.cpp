#include "drivers/opencode/permissions.h"

#include <nlohmann/json.hpp>

namespace tw::opencode {

OpencodePermissions::OpencodePermissions() = default;
OpencodePermissions::~OpencodePermissions() = default;

void OpencodePermissions::record(int64_t task_id, const std::string& request_id, std::string session_id,
                                 nlohmann::json record) {
  std::lock_guard lock(mu_);
  sessions_[task_id][request_id] = std::move(session_id);
  records_[task_id].push_back(std::move(record));
}

std::optional<std::string> OpencodePermissions::asking_session(int64_t task_id, const std::string& request_id) const {
  std::lock_guard lock(mu_);
  auto t = sessions_.find(task_id);
  if (t == sessions_.end()) return std::nullopt;
  auto it = t->second.find(request_id);
  if (it == t->second.end()) return std::nullopt;
  return it->second;
}

bool OpencodePermissions::take(int64_t task_id, const std::string& request_id) {
  std::lock_guard lock(mu_);
  bool found = false;
  if (auto t = sessions_.find(task_id); t != sessions_.end()) found = t->second.erase(request_id) > 0;
  if (auto t = records_.find(task_id); t != records_.end()) {
    std::erase_if(t->second, [&](const nlohmann::json& rec) { return rec.value("request_id", "") == request_id; });
  }
  return found;
}

void OpencodePermissions::forget(int64_t task_id) {
  std::lock_guard lock(mu_);
  sessions_.erase(task_id);
  records_.erase(task_id);
}

std::vector<nlohmann::json> OpencodePermissions::pending(int64_t task_id) const {
  std::lock_guard lock(mu_);
  auto t = records_.find(task_id);
  return t == records_.end() ? std::vector<nlohmann::json>{} : t->second;
}

std::optional<nlohmann::json> OpencodePermissions::last(int64_t task_id) const {
  std::lock_guard lock(mu_);
  auto t = records_.find(task_id);
  if (t == records_.end() || t->second.empty()) return std::nullopt;
  return t->second.back();
}

}  // namespace tw::opencode
