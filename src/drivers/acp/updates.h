// Session updates → display events: what an agent's session/update notifications show in
// the window, with the tool calls still open and the background tasks Kimi Code starts.
// Included through acp.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/acp/framing.h"

namespace tw::acp {

struct KimiBgStart {
  std::string tool_call_id;
  std::string task_id;
  std::string kind;  // local_agent, local_bash
  std::string description;
  std::string command;
  std::optional<std::string> subagent_type;
  bool operator==(const KimiBgStart&) const = default;
};

struct AcpOpenToolCall {
  std::string title;
  std::string kind;
  std::string content;
  std::optional<Json> raw_input;
  bool emitted = false;
  // What the call's card shows: a later announcement or update that changes the name or
  // the input sends the card again under the same id, and the window updates it in place.
  std::string shown_name;
  Json shown_input;
};

// Lives as long as one reader loop; touched only by it.
struct AcpUpdateState {
  explicit AcpUpdateState(AcpFamily f = AcpFamily::kKimi) : family(f) {}
  std::vector<Json> available_commands;
  std::vector<KimiBgStart> pending_bg_starts;
  std::optional<Json> last_usage_update;
  std::map<std::string, AcpOpenToolCall> open_tool_calls;
  std::map<std::string, std::string> subagent_parents;
  AcpFamily family;
};

std::vector<DisplayEvent> map_acp_session_update(AcpUpdateState& state, const Json& update,
                                                 const std::optional<std::string>& agent_id);
std::string acp_tool_display_name(AcpFamily family, std::string_view title);
std::string acp_first_content_text(const Json& update);
void normalize_acp_tool_input(AcpFamily family, std::string_view name, Json& input);
std::optional<KimiBgStart> detect_kimi_bg_start(std::string_view title, const Json* raw_input,
                                                std::string_view output);

}  // namespace tw::acp
