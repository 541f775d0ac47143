// The OpenCode driver: runs OpenCode tasks on local `opencode serve` processes and turns
// what OpenCode reports into display events and history entries. The pure pieces
// (event mapping, tool normalisation, history, skills, one-shot replies, the per-turn
// event fold) are free functions and small value types; every value returned is owned
// by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/palette/palette.h"
#include "base/core/json_box.h"
#include "drivers/opencode/agent.h"
#include "drivers/opencode/driver.h"
#include "drivers/opencode/server.h"
#include "drivers/opencode/session_access.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::opencode {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using session::DisplayEvent;
using session::HistoryEntry;

// ---------------------------------------------------------------------------------------
// Tool normalisation: OpenCode's lower-case tool names and camel-case keys to the one
// vocabulary every driver reports (`Read`, `Edit`, `file_path`, `old_string`, ...), used
// alike by the live mapping and the history so a card looks the same after a reload.

std::pair<std::string, Json> normalize_opencode_tool(std::string_view name, const Json& input);
// A `read` result in OpenCode's tagged form as tab-numbered lines ("12\ttext"), a
// directory listing without its "(Showing … entries" line; anything else unchanged.
std::string clean_opencode_read_output(std::string_view output);
// The trimmed text inside the <skill_content …> element, else the output unchanged.
std::string clean_opencode_skill_output(std::string_view output);
// The text between the first <tag> and the first </tag> after it, untrimmed.
std::optional<std::string> extract_tagged_text(std::string_view text, std::string_view tag);
// The lines of a listing without its summary lines ("(Showing … entries …").
std::vector<std::string> opencode_listing_lines(std::string_view text);

// ---------------------------------------------------------------------------------------
// Event mapping: one server-sent OpenCode event to zero, one or two display events.
// Total functions: no input throws; missing or mistyped members read as absent.

// part id → part type, recorded by the turn from "message.part.updated".
using PartTypes = std::unordered_map<std::string, std::string>;

std::vector<DisplayEvent> map_opencode_event(const Json& event, const PartTypes& part_types);
std::vector<DisplayEvent> map_opencode_part_delta(const Json& properties,
                                                  std::optional<std::string_view> known_type);
// (child session id, call id) of a `task` tool part that has opened its child session.
std::optional<std::pair<std::string, std::string>> opencode_task_child_session(const Json& event);
// The record kept for the respond path: the permission_request event's members.
Json opencode_permission_request(const Json& properties);

// The session an event belongs to: `properties.sessionID`, else `properties.part.sessionID`,
// else `properties.info.id` (session events carry their session only there). One server
// serves every task of a folder, so this decides whose transcript an event reaches.
std::optional<std::string> opencode_event_session_id(const Json& event);

// Sets `parentToolUseId` on the text, thinking and tool events (other kinds unchanged).
std::vector<DisplayEvent> tag_subagent_events(std::vector<DisplayEvent> events, std::string_view parent_id);

// ---------------------------------------------------------------------------------------
// The per-turn fold: everything the turn does with one event between reading it and
// emitting it (session routing, part types, child sessions, the mapping, repeated tool
// calls, streamed text folded into appendable text). Pure, so fixtures can drive it.

struct StreamFlags {
  bool text_streamed = false;
  bool thinking_streamed = false;
};

// assistant_delta/thinking_delta become assistant_text/thinking; the finished text that
// OpenCode repeats after streaming it is dropped.
std::optional<DisplayEvent> fold_stream_delta(DisplayEvent event, StreamFlags& flags);
// A child session's init, result and usage are dropped; the rest tagged with the parent.
std::optional<DisplayEvent> wrap_child_session_event(DisplayEvent event, std::string_view parent_tool_use_id);

struct TurnStep {
  std::vector<DisplayEvent> emit;        // in order, for the task's emitter
  std::optional<std::string> session_id; // the task's own session announced itself
  std::optional<bool> end;               // the turn ended; true when as an error
  // A permission request to record: (request id, asking session id, pending record).
  struct Permission {
    std::string request_id;
    std::string session_id;
    json::Box record;
  };
  std::optional<Permission> permission;
  // A question to record: (request id, asking session id, its questions).
  struct Question {
    std::string request_id;
    std::string session_id;
    json::Box questions;
  };
  std::optional<Question> question;
  // A permission or question OpenCode reports as answered or withdrawn.
  std::optional<std::string> settled;
  // The event was news of the turn, not the server's heartbeat: only news shows the
  // turn is still moving.
  bool activity = false;
};

class OpencodeTurnFold {
 public:
  explicit OpencodeTurnFold(std::string own_session) : own_session_(std::move(own_session)) {}

  // One parsed event. Events of sessions that are neither the task's nor one of its
  // sub-agents' are dropped whole, so another task on the same server never reaches this
  // transcript or replaces its session id. Events without any session id count as the
  // task's own.
  TurnStep on_event(const Json& event);
  // The last usage of the task's own session, handed out once.
  std::optional<session::Usage> take_pending_usage();

 private:
  struct ChildSession {
    std::string parent_tool_use_id;
    StreamFlags flags;
  };
  std::string own_session_;
  std::unordered_map<std::string, ChildSession> child_sessions_;
  PartTypes part_types_;
  std::set<std::string> emitted_tool_uses_;
  // Parts whose text arrived as deltas. OpenCode repeats a part's whole text when it
  // finishes, often after a tool call of the same step has started, so the repeat is
  // recognised by its part id rather than by what was emitted just before it.
  std::set<std::string> streamed_parts_;
  StreamFlags main_flags_;
  std::optional<session::Usage> pending_usage_;
};

// The JSON payload of one event-stream line: a "data:" line with a non-empty payload
// that parses; anything else (names, ids, comments, blank lines, broken JSON) is none.
std::optional<Json> opencode_data_line(std::string_view line);

// ---------------------------------------------------------------------------------------
// History: the stored messages of a session (GET /session/{id}/message) as history entries.

std::vector<HistoryEntry> opencode_history_from_messages(const std::vector<Json>& messages);
std::vector<std::string> collect_text_part_texts(const Json& parts);
bool is_text_block(const Json& value);
// A session's messages as its server answers them ({info, parts}, in order), read from the
// folder's OpenCode database without a server. Fails when the file or the session is missing.
std::vector<Json> opencode_db_session_messages(const fs::path& db_file, const std::string& session_id);

// ---------------------------------------------------------------------------------------
// Skills and one-shot replies.

// The "permission" member of <config home>/opencode/opencode.json (any JSON type), or an
// empty object when the file is missing, unreadable, not JSON or has no such member.
Json read_managed_permission(const fs::path& config_home);

struct OpencodeSkill {
  std::string key;          // the skill folder's name
  std::string name;
  std::string description;  // from the SKILL.md front matter
  std::string path;         // the SKILL.md
  std::string id;           // "{scope}|{path}"
  palette::SkillScope scope = palette::SkillScope::kUser;
  bool enabled = true;
  bool operator==(const OpencodeSkill&) const = default;
};

// The skills an OpenCode task can use: the workspace's .opencode, .claude and .agents
// skills (when a workspace is given), then the application's own OpenCode skills, then
// the home folder's .claude and .agents skills; the first of a key wins. A "deny" in the
// managed file's permission.skill (by key, else "*") turns a skill off. Never fails.
std::vector<OpencodeSkill> collect_opencode_skills(const fs::path& config_home, const fs::path& home,
                                                   const std::optional<fs::path>& workspace);

struct OpencodeMessageReply {
  std::vector<Json> parts;
};
// Throws tw::json::Error on malformed JSON, a `parts` that is not a list, or two `parts`.
OpencodeMessageReply read_opencode_message_reply(std::string_view body);

}  // namespace tw::opencode
