// AppState: the one record through which command bodies, drivers and background tasks
// reach the backend's live objects. Made once at set-up, registered as managed state
// (look it up with args.state<state::AppState>("state")), alive until the process ends.
// A subsystem adds its field here when it lands; fields are never replaced after set-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/store.h"

namespace tw::state {

// Plain-locked maps held for one short operation, never across a wait.
template <class Map>
struct Locked {
  std::mutex mu;
  Map map;
};

struct AppState {
  // The application database.
  std::shared_ptr<store::StoreHandle> db;

  // The data directory resolved at set-up (bootstrap override honoured) and the
  // attachment directory.
  std::filesystem::path data_dir;
  std::filesystem::path attachment_dir;

  // Pending permission requests as display events (JSON), oldest first, per task.
  Locked<std::map<int64_t, std::map<std::string, std::string>>> opencode_permission_sessions;
  Locked<std::map<int64_t, std::vector<nlohmann::json>>> opencode_pending_permissions;
  Locked<std::map<int64_t, std::vector<nlohmann::json>>> acp_pending_permissions;
  // Provider logins in progress: provider id -> login process id.
  Locked<std::map<std::string, uint32_t>> oauth_logins;
};

}  // namespace tw::state
