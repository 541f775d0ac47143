#include "dispatch/state.h"

#include <nlohmann/json.hpp>

#include "base/core/core.h"

namespace tw::state {

void emit_task_status(EventSink& events, int64_t task_id, store::TaskStatus status) {
  nlohmann::ordered_json payload;
  payload["taskId"] = task_id;
  payload["status"] = std::string(store::to_wire(status));
  try {
    events.emit_ordered("task/status", payload);
  } catch (const std::exception& e) {
    // A status the window cannot receive is dropped; the caller goes on.
    log_line("[task/status]", std::string("emit failed: ") + e.what());
  }
}

nlohmann::ordered_json bg_task_event_json(const BgTaskEvent& e) {
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  nlohmann::ordered_json j;
  j["taskId"] = e.task_id;
  j["bgTaskId"] = e.bg_task_id;
  j["toolUseId"] = e.tool_use_id;
  j["kind"] = e.kind;
  j["class"] = e.task_class;
  j["description"] = e.description;
  j["status"] = e.status;
  j["port"] = opt(e.port);
  j["summary"] = opt(e.summary);
  j["outputFile"] = opt(e.output_file);
  j["name"] = opt(e.name);
  return j;
}

void emit_bgtask(EventSink& events, const BgTaskEvent& e) {
  try {
    events.emit_ordered("bgtask/changed", bg_task_event_json(e));
  } catch (const std::exception& err) {
    log_line("[bgtask]", std::string("bgtask/changed not sent: ") + err.what());
  }
}

}  // namespace tw::state
