// The tool cards each task's turn has shown started and not yet ended, as the events through
// the emitter told them. A stopped turn tells no end of its own (its agent is gone, or gave
// up its session), so its cards are ended from here, every family alike. Safe from any
// thread: each call holds the lock for one short step.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "session/display_event.h"

namespace tw::session {

// The words a card of a turn the user interrupted or stopped ends with, live and read back;
// the window shows them in its own language.
inline constexpr std::string_view kInterruptedByUserText = "已被你中断";
// The words a card ends with, live and read back, when the agent went in the middle of its
// turn (it crashed, was killed, its server died): the call failed with it, and no user
// interrupted it.
inline constexpr std::string_view kCutByCrashText = "智能体已退出，调用中断";

class OpenToolCards {
 public:
  struct Card {
    std::string tool_use_id;
    std::optional<std::string> parent_tool_use_id;
    bool operator==(const Card&) const = default;
  };

  // A card opens with its tool_use and ends with its tool_result; a turn's end closes them
  // all, unless the task's stop is under way.
  void observe(std::string_view task_id, const DisplayEvent& event);
  // The task's stop began: what its agent tells while it goes ends no card.
  void hold(std::string_view task_id);
  // The task's stop is over, or its agent went mid-turn: its open cards, oldest first, are
  // handed over and forgotten.
  std::vector<Card> release(std::string_view task_id);
  // Ends the hold and keeps the cards (a stop that failed: the turn may go on).
  void drop_hold(std::string_view task_id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Card>, std::less<>> tasks_;
  std::set<std::string, std::less<>> held_;
};

}  // namespace tw::session
