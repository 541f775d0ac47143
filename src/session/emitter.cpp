#include <exception>

#include "base/core/core.h"
#include "session/display_event.h"
#include "session/emitter.h"

namespace tw::session {

void TaskEventEmitter::set_consumers(TaskEventConsumers consumers) {
  auto next = std::make_shared<const TaskEventConsumers>(std::move(consumers));
  std::lock_guard lock(mu_);
  consumers_ = std::move(next);
}

void TaskEventEmitter::set_consumer(TaskEventHook TaskEventConsumers::*slot, TaskEventHook hook) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<TaskEventConsumers>(*consumers_);
  (*next).*slot = std::move(hook);
  consumers_ = std::move(next);
}

namespace {
// A consumer must never hold an event back from the window, so its failure stops here.
void offer(const TaskEventHook& hook, std::string_view name, std::string_view task_id,
           const DisplayEvent& event) {
  if (!hook) return;
  try {
    hook(task_id, event);
  } catch (const std::exception& e) {
    log_line("[emit_task_event]", std::string(name) + " consumer failed: " + e.what());
  } catch (...) {
    log_line("[emit_task_event]", std::string(name) + " consumer failed");
  }
}
}  // namespace

std::shared_ptr<const TaskEventConsumers> TaskEventEmitter::current() const {
  std::lock_guard lock(mu_);
  return consumers_;
}

void TaskEventEmitter::emit_task_event(std::string_view task_id, std::string_view event_name,
                                       DisplayEvent event) {
  emit(task_id, event_name, std::move(event), true);
}

void TaskEventEmitter::offer_in_step(std::string_view task_id, const DisplayEvent& event) {
  offer(current()->group_chat, "group chat", task_id, event);
}

void TaskEventEmitter::emit_after_step(std::string_view task_id, std::string_view event_name, DisplayEvent event) {
  emit(task_id, event_name, std::move(event), false);
}

void TaskEventEmitter::emit(std::string_view task_id, std::string_view event_name, DisplayEvent event,
                            bool group_chat) {
  // Noted before any viewer hears of it, so a page that asks for the waiting prompts after
  // seeing an event never gets an answer older than that event.
  waiting_.observe(task_id, event);
  open_tools_.observe(task_id, event);
  std::shared_ptr<const TaskEventConsumers> consumers = current();
  offer(consumers->bots, "bots", task_id, event);
  offer(consumers->bridge, "bridge", task_id, event);
  if (group_chat) offer(consumers->group_chat, "group chat", task_id, event);
  if (window_ == nullptr) return;
  // The window's answer is dropped: no listener, or a refused name, is no error here.
  try {
    window_->emit_text(event_name, serialize_display_event(event));
  } catch (...) {
    // The window takes events as they come; one it refuses is no fault of the task.
  }
}

void TaskEventEmitter::end_open_cards(std::string_view task_id, std::string_view text) {
  for (auto& card : open_tools_.release(task_id)) {
    emit_task_event(task_id, ev::ToolResult{std::move(card.tool_use_id), std::string(text), true,
                                            std::move(card.parent_tool_use_id)});
  }
}

void TaskEventEmitter::end_stopped_cards(std::string_view task_id) {
  end_open_cards(task_id, kInterruptedByUserText);
}

void TaskEventEmitter::end_crashed_cards(std::string_view task_id) {
  end_open_cards(task_id, kCutByCrashText);
}

void TaskEventEmitter::emit_task_event(std::string_view task_id, DisplayEvent event) {
  std::string name = "event/";
  name += task_id;
  emit_task_event(task_id, name, std::move(event));
}

}  // namespace tw::session
