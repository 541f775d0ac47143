// The background tasks an agent process starts and that outlive the turn that started them
// (the router reads their starts from any agent's tool output). The driver
// hands each start to the process's tracker and says when the process is gone; the
// tracker, made by the family room that knows where its agent records them, keeps the
// records and reports them to the window. Included through acp.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "drivers/acp/updates.h"

namespace tw::acp {

// What a tracker may use of its process. The tracker may outlive the process: a process
// that is gone has no session and no turn.
struct AcpProcessView {
  int64_t task_id = 0;
  std::string tag;  // the process's log tag, "[{label} 7]"
  std::function<std::optional<std::string>()> session_id;
  std::function<bool()> turn_in_flight;
  // To the task's event stream.
  std::function<void(DisplayEvent event)> emit;
};

class AcpBackgroundTasks {
 public:
  virtual ~AcpBackgroundTasks() = default;
  // A start read from the agent's output, on the process's reader.
  virtual void started(const AcpBgStart& start) = 0;
  // The process is gone: every recorded task is reported failed and forgotten.
  virtual void fail_all() = 0;
  // A process whose tasks still run is busy, however long its last turn is past.
  virtual bool any_running() = 0;
};

// Makes the tracker of one new process.
using AcpBackgroundTasksFactory = std::function<std::shared_ptr<AcpBackgroundTasks>(AcpProcessView view)>;

}  // namespace tw::acp
