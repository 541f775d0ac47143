// Session updates → display events: what an agent's session/update notifications show in
// the window, with the tool calls still open and the background tasks an agent starts.
// Included through acp.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/acp/framing.h"
#include "drivers/acp/profile.h"

namespace tw::acp {

struct AcpBgStart {
  std::string tool_call_id;
  std::string task_id;
  std::string kind;  // local_agent, local_bash
  std::string description;
  std::string command;
  std::optional<std::string> subagent_type;
  bool operator==(const AcpBgStart&) const = default;
};

struct AcpOpenToolCall {
  std::string title;
  std::string kind;
  std::string content;
  std::optional<json::Box> raw_input;
  bool emitted = false;
  // What the call's card shows: a later announcement or update that changes the name or
  // the input sends the card again under the same id, and the window updates it in place.
  std::string shown_name;
  json::Box shown_input;
};

// Lives as long as one reader loop; touched only by it. `*profile` (none: an agent with
// no naming of its own) must outlive the state.
struct AcpUpdateState {
  explicit AcpUpdateState(const AcpProfile* p = nullptr) : profile(p) {}
  std::vector<json::Box> available_commands;
  std::vector<AcpBgStart> pending_bg_starts;
  std::optional<json::Box> last_usage_update;
  std::map<std::string, AcpOpenToolCall> open_tool_calls;
  std::map<std::string, std::string> subagent_parents;
  const AcpProfile* profile;
};

std::vector<DisplayEvent> map_acp_session_update(AcpUpdateState& state, const Json& update,
                                                 const std::optional<std::string>& agent_id);
std::string acp_first_content_text(const Json& update);
// A finished Bash or Agent call whose output says it left a task running in the background.
std::optional<AcpBgStart> detect_acp_bg_start(std::string_view title, const Json* raw_input, std::string_view output);

}  // namespace tw::acp
