// What a chat message is before the bots act on it, whether it may be handled now, and
// the fixed texts the bots send (menus, help, the run-mode note). Pure: no store, no
// network.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/enums.h"

namespace tw::bots {

struct InputNumbers {
  std::vector<uint64_t> values;  // in message order; 0 cancels
  bool operator==(const InputNumbers&) const = default;
};
struct InputText {
  std::string text;  // trimmed
  bool operator==(const InputText&) const = default;
};
struct InputCommand {
  std::string name;  // with its leading "/"
  std::string arg;   // the rest, trimmed
  bool operator==(const InputCommand&) const = default;
};
using BotInput = std::variant<InputNumbers, InputText, InputCommand>;

BotInput parse_bot_input(std::string_view text);

struct GatePass {
  bool operator==(const GatePass&) const = default;
};
struct GateRefuse {
  std::string text;
  bool operator==(const GateRefuse&) const = default;
};
struct GateAnswer {
  bool operator==(const GateAnswer&) const = default;
};
using InputGate = std::variant<GatePass, GateRefuse, GateAnswer>;

// `task_state`: 0 no task or idle, 1 a turn runs, anything else a question waits.
InputGate gate_bot_input(bool workspace_bound, int task_state, const BotInput& input);

std::string numbered_menu(std::string_view title, std::span<const std::string> items);
std::string bot_help_text();
std::string bot_mode_text();

// Lenient: exact lower-case names, everything else is the middle choice.
store::Model model_from_choice(std::string_view name);
store::Effort effort_from_choice(std::string_view name);

}  // namespace tw::bots
