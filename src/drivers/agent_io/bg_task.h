// The record of a background task an agent started (a dev server, a long build, a
// sub-agent), as every driver keeps it for the window: its class and port, read from its
// kind and description, and the `bgtask/changed` event it becomes. The driver that owns the
// process owns its records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "dispatch/state.h"

namespace tw::dispatch {
class App;
}  // namespace tw::dispatch

namespace tw::agent_io {

enum class BgTaskClass { kService, kTask };

struct BgTask {
  std::string tool_use_id;
  std::string kind;
  std::string description;
  std::string status;
  std::optional<std::string> name;
  std::optional<std::string> output_file;
  std::optional<uint16_t> port;
  BgTaskClass cls = BgTaskClass::kTask;
  bool operator==(const BgTask&) const = default;
};

// Long-lived services (dev servers, watchers) versus finite tasks, with a port when the
// description names one.
std::pair<BgTaskClass, std::optional<uint16_t>> classify_bg_task(std::string_view kind,
                                                                 std::string_view description);
// The `bgtask/changed` event of a record (status taken from the record).
state::BgTaskEvent bg_task_event(int64_t task_id, std::string_view bg_task_id, const BgTask& task,
                                 const std::optional<std::string>& summary);

// Who hears of a background-task change besides the window: the paired devices. The
// drivers are installed before the remote bridge is built, so a driver keeps this object
// and asks it at every change, and set-up fills the slot once the bridge exists.
class BgTaskListeners {
 public:
  // Takes the change's bgtask/changed payload.
  using Listener = std::function<void(const nlohmann::json& payload)>;
  void set_bridge(Listener listener);
  // Hands the change's payload to the listener when one is set; what the listener throws
  // is logged.
  void notify(const nlohmann::json& payload) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Listener> bridge_;
};

// The app's listeners, made and managed on first use.
std::shared_ptr<BgTaskListeners> bg_task_listeners(dispatch::App& app);

}  // namespace tw::agent_io
