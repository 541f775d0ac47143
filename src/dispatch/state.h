// AppState: the one record through which command bodies, drivers and background tasks
// reach the backend's live objects. Made once at set-up, registered as managed state
// (look it up with args.state<state::AppState>("state")), alive until the process ends.
// A subsystem adds its field here when it lands; fields are never replaced after set-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/core/events.h"
#include "store/connection.h"
#include "store/enums.h"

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

  // Provider logins in progress: provider id -> login process id.
  Locked<std::map<std::string, uint32_t>> oauth_logins;

  // Whether the remote bridge's relay connection is up. Only its transport writes it;
  // readers take it without a lock. Until a bridge runs it stays false.
  std::atomic<bool> bridge_online{false};
};

}  // namespace tw::state

namespace tw::state {

// "task/status": {"taskId":N,"status":"idle"}, keys in this order. A failure to emit is
// logged and otherwise ignored: the caller goes on. Every path that tells the window a
// task's status goes through this one.
void emit_task_status(EventSink& events, int64_t task_id, store::TaskStatus status);

// "bgtask/changed": every key always present, absent values as null.
struct BgTaskEvent {
  int64_t task_id = 0;
  std::string bg_task_id;
  std::string tool_use_id;
  std::string kind;         // local_bash, local_agent, local_workflow
  std::string task_class;   // service or task
  std::string description;
  std::string status;       // running, completed, failed
  std::optional<uint16_t> port;
  std::optional<std::string> summary;
  std::optional<std::string> output_file;
  std::optional<std::string> name;
};
nlohmann::ordered_json bg_task_event_json(const BgTaskEvent& e);
void emit_bgtask(EventSink& events, const BgTaskEvent& e);

}  // namespace tw::state
