// Which session file Pi writes for each task (app setting pi_session_paths_v1: a JSON
// object from task id text to path), so that a new process resumes the conversation.
#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "drivers/pi/pi.h"

namespace tw::pi {

namespace {
constexpr const char* kSetting = "pi_session_paths_v1";

Json load_map(store::Conn& c) {
  if (auto stored = store::get_setting(c, kSetting)) {
    Json parsed = tw::json::parse_limited<Json>(*stored, false);
    if (parsed.is_object()) return parsed;
  }
  return Json::object();
}
}  // namespace

std::optional<std::string> pi_session_path_get(store::Conn& c, int64_t task_id) {
  Json map = load_map(c);
  auto it = map.find(std::to_string(task_id));
  if (it == map.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

void pi_session_path_set(store::Conn& c, int64_t task_id, const std::string& path) {
  Json map = load_map(c);
  map[std::to_string(task_id)] = path;
  store::set_setting(c, kSetting, map.dump());
}

void pi_session_path_remove(store::Conn& c, int64_t task_id) {
  Json map = load_map(c);
  map.erase(std::to_string(task_id));
  store::set_setting(c, kSetting, map.dump());
}

std::optional<std::string> path_if_exists(const std::optional<std::string>& path) {
  std::error_code ec;
  if (path && !path->empty() && std::filesystem::exists(*path, ec)) return path;
  return std::nullopt;
}

}  // namespace tw::pi
