#include "session/waiting_prompts.h"

#include <algorithm>
#include <variant>

namespace tw::session {

namespace {

const std::string* prompt_id(const DisplayEvent& event) {
  if (const auto* q = std::get_if<ev::AskUserQuestion>(&event)) return &q->request_id;
  if (const auto* p = std::get_if<ev::PermissionRequest>(&event)) return &p->request_id;
  return nullptr;
}

}  // namespace

void WaitingPrompts::observe(std::string_view task_id, const DisplayEvent& event) {
  if (const std::string* id = prompt_id(event)) {
    Prompt prompt{*id, serialize_display_event(event)};
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) it = tasks_.emplace(std::string(task_id), std::vector<Prompt>{}).first;
    std::erase_if(it->second, [&](const Prompt& p) { return p.request_id == prompt.request_id; });
    it->second.push_back(std::move(prompt));
    return;
  }
  const auto* resolved = std::get_if<ev::InteractionResolved>(&event);
  if (!resolved && !std::holds_alternative<ev::Result>(event)) return;
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  if (resolved) std::erase_if(it->second, [&](const Prompt& p) { return p.request_id == resolved->request_id; });
  if (!resolved || it->second.empty()) tasks_.erase(it);
}

void WaitingPrompts::forget(std::string_view task_id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  if (it != tasks_.end()) tasks_.erase(it);
}

std::vector<std::string> WaitingPrompts::of(std::string_view task_id) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return out;
  for (const auto& p : it->second) out.push_back(p.event_json);
  return out;
}

}  // namespace tw::session
