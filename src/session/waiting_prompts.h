// The permission requests and questions each task's agent waits on, as the window was told
// them: a prompt stays from its event until the event that settles it (its
// `interaction_resolved`, or the end of its turn) or until its task's turn is stopped or the
// task deleted. A page that connects later (a reload, a second window) is told them from here,
// so its cards are the cards a page that never left shows. Safe from any thread: each call
// holds the lock for one short step.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "session/display_event.h"

namespace tw::session {

class WaitingPrompts {
 public:
  // Takes note of one event of the task: a prompt is kept (replacing an earlier one of the
  // same request id), a resolution drops its prompt, a turn's end drops them all.
  void observe(std::string_view task_id, const DisplayEvent& event);
  // Drops every prompt of the task (its turn was stopped, or the task deleted).
  void forget(std::string_view task_id);
  // The task's prompts, oldest first, each as the JSON text of its display event.
  std::vector<std::string> of(std::string_view task_id) const;

 private:
  struct Prompt {
    std::string request_id;
    std::string event_json;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Prompt>, std::less<>> tasks_;
};

}  // namespace tw::session
