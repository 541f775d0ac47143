// The `task_permission_answers` table: the user's answer to each permission prompt of a
// task, kept because no family's own session record holds it, so a reloaded history can
// show the note the window showed when the answer was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/connection.h"

namespace tw::store {

struct PermissionAnswerRecord {
  int64_t task_id = 0;
  // The tool call the prompt asked about, where the family names it.
  std::optional<std::string> tool_use_id;
  std::string behavior;  // "allow", "allow_always" or "deny"
  std::string tool_name;
  int64_t answered_at_ms = 0;  // Unix milliseconds
  // The option chosen from those the agent offered (an ACP agent's), where the answer named
  // one: its kind ("allow_once", "reject_once", ...) and the name it was shown by.
  std::optional<std::string> option_kind;
  std::optional<std::string> option_name;
  bool operator==(const PermissionAnswerRecord&) const = default;
};

void insert_permission_answer(Conn& c, const PermissionAnswerRecord& r);
// The task's answers in the order they were given.
std::vector<PermissionAnswerRecord> list_permission_answers(Conn& c, int64_t task_id);

}  // namespace tw::store
