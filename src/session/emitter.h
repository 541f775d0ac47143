// The per-task emitter: the one door through which a task's display event leaves the
// backend. Consumers see the event, in the order bots, bridge, group chat, before the
// window does (an event told in two moves, below, reaches the group chat first); none can
// stop or change it. Hooks are empty until their subsystems fill
// them; a hook that throws is logged and the remaining steps still run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/core/events.h"
#include "session/display_event.h"
#include "session/open_tool_cards.h"
#include "session/waiting_prompts.h"

namespace tw::session {

using TaskEventHook = std::function<void(std::string_view task_id, const DisplayEvent& event)>;

struct TaskEventConsumers {
  TaskEventHook bots;       // bot_on_task_event
  TaskEventHook bridge;     // bridge_push_task_event
  TaskEventHook group_chat; // group_on_task_event
};

class TaskEventEmitter {
 public:
  // `*window` must outlive the emitter; it may be null (no window: only consumers run).
  explicit TaskEventEmitter(EventSink* window) : window_(window) {}

  // Replaces the consumers. Meant for start-up, before events flow; the
  // consumers of an `emit` already running are unaffected.
  void set_consumers(TaskEventConsumers consumers);
  // Replaces one consumer, keeping the others: each subsystem fills its own slot at
  // start-up, in whatever order set-up runs them.
  void set_consumer(TaskEventHook TaskEventConsumers::*slot, TaskEventHook hook);

  // `event_name` is "event/" followed by the task id. Never throws.
  void emit_task_event(std::string_view task_id, std::string_view event_name, DisplayEvent event);
  // Same, with the event name built from the task id.
  void emit_task_event(std::string_view task_id, DisplayEvent event);

  // One event told in two moves, so that what the group chat stores of it joins the commit
  // of the status its caller writes: `offer_in_step` gives it to the group chat alone, inside
  // the caller's StoreHandle::OneCommit; `emit_after_step` then gives it to the other
  // consumers and the window, after that commit. Those others hold locks of their own around
  // store writes (the bridge stores a frame's sequence number before the frame leaves), so
  // they never run inside such a commit. Never throw.
  void offer_in_step(std::string_view task_id, const DisplayEvent& event);
  void emit_after_step(std::string_view task_id, std::string_view event_name, DisplayEvent event);

  // The prompts the tasks wait on, as the events through this emitter told them.
  WaitingPrompts& waiting_prompts() { return waiting_; }
  // The tool cards the tasks' turns have open, as the events through this emitter told them.
  OpenToolCards& open_tool_cards() { return open_tools_; }
  // Ends, as interrupted by the user, every card the task's turn still has open once its
  // stop is over (the stop held them: see OpenToolCards::hold). Never throws.
  void end_stopped_cards(std::string_view task_id);
  // Ends, as failed with the agent, every card the task's turn still has open when its agent
  // went mid-turn; call it before the turn's result. Never throws.
  void end_crashed_cards(std::string_view task_id);

 private:
  void emit(std::string_view task_id, std::string_view event_name, DisplayEvent event, bool group_chat);
  void end_open_cards(std::string_view task_id, std::string_view text);
  std::shared_ptr<const TaskEventConsumers> current() const;

  EventSink* window_;
  std::shared_ptr<const TaskEventConsumers> consumers_ = std::make_shared<TaskEventConsumers>();
  mutable std::mutex mu_;
  WaitingPrompts waiting_;
  OpenToolCards open_tools_;
};

}  // namespace tw::session
