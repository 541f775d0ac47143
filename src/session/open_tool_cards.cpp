#include "session/open_tool_cards.h"

#include <algorithm>
#include <variant>

namespace tw::session {

void OpenToolCards::observe(std::string_view task_id, const DisplayEvent& event) {
  if (const auto* use = std::get_if<ev::ToolUse>(&event)) {
    std::lock_guard lock(mu_);
    auto& cards = tasks_[std::string(task_id)];
    // A card told again (its input grew) is still the one card.
    if (std::none_of(cards.begin(), cards.end(),
                     [&](const Card& c) { return c.tool_use_id == use->tool_use_id; })) {
      cards.push_back(Card{use->tool_use_id, use->parent_tool_use_id});
    }
    return;
  }
  const auto* result = std::get_if<ev::ToolResult>(&event);
  if (!result && !std::holds_alternative<ev::Result>(event)) return;
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  if (result) {
    std::erase_if(it->second, [&](const Card& c) { return c.tool_use_id == result->tool_use_id; });
    if (it->second.empty()) tasks_.erase(it);
  } else if (!held_.contains(task_id)) {
    tasks_.erase(it);
  }
}

void OpenToolCards::hold(std::string_view task_id) {
  std::lock_guard lock(mu_);
  held_.emplace(task_id);
}

std::vector<OpenToolCards::Card> OpenToolCards::release(std::string_view task_id) {
  std::vector<Card> out;
  std::lock_guard lock(mu_);
  if (auto h = held_.find(task_id); h != held_.end()) held_.erase(h);
  if (auto it = tasks_.find(task_id); it != tasks_.end()) {
    out = std::move(it->second);
    tasks_.erase(it);
  }
  return out;
}

void OpenToolCards::drop_hold(std::string_view task_id) {
  std::lock_guard lock(mu_);
  if (auto h = held_.find(task_id); h != held_.end()) held_.erase(h);
}

}  // namespace tw::session
