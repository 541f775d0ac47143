// The `group_messages` table: one transcript per group chat, numbered 1, 2, 3, … within the
// chat; a member's reply also keeps its thinking and its segments (text runs and tool calls).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "store/connection.h"

namespace tw::store {

enum class GroupAuthorKind { kUser, kMember, kSystem };
std::string_view group_author_wire(GroupAuthorKind k);  // "user", "member", "system"

// One piece of a member's reply: a run of text, or one tool call of the member's agent.
struct GroupSegment {
  enum class Kind { kText, kTool };
  Kind kind = Kind::kText;
  std::string text;  // kText
  // kTool. status is "running" (no result yet), "ok" or "err".
  std::string tool_use_id;
  std::string name;
  nlohmann::ordered_json input;
  std::string status;
  std::optional<std::string> result;
  bool is_error = false;

  static GroupSegment text_run(std::string text);
  bool operator==(const GroupSegment&) const = default;
};

// {"kind":"text","text":…} or {"kind":"tool","toolUseId","name","input","status"[,"result"],"isError"}.
nlohmann::ordered_json group_segment_json(const GroupSegment& s);
// Strict: a known kind, the variant's required keys, no key twice; unknown keys skipped.
// Throws json::Error.
GroupSegment read_group_segment(const json::Node& v);
std::vector<GroupSegment> read_group_segments(std::string_view text);
std::string write_group_segments(const std::vector<GroupSegment>& segments);

struct GroupMessage {
  int64_t id = 0;
  int64_t group_id = 0;
  int64_t ordinal = 0;
  GroupAuthorKind author_kind = GroupAuthorKind::kSystem;
  std::optional<std::string> author_member_id;
  std::string content;
  std::vector<std::string> mentions;
  std::optional<std::string> status;  // none when final; "running", "interrupted", "resumable"
  std::string created_at;
  std::optional<std::string> thinking;
  std::optional<std::vector<GroupSegment>> segments;
};

// The eleven keys in table order, absent values as null.
nlohmann::ordered_json group_message_json(const GroupMessage& m);

struct NewGroupMessage {
  int64_t group_id = 0;
  GroupAuthorKind author_kind = GroupAuthorKind::kSystem;
  std::optional<std::string> author_member_id;
  std::string content;
  std::vector<std::string> mentions;
  std::optional<std::string> status;
  std::optional<std::string> thinking;
  std::optional<std::vector<GroupSegment>> segments;
};

// NotFound "group chat {id}" for a chat that does not exist; the ordinal is computed inside
// the INSERT (one above the chat's highest, 1 for the first).
GroupMessage insert_group_message(Conn& c, const NewGroupMessage& m);
// Replaces content, mentions, status, thinking and segments; NotFound "group message {id}".
void update_group_message(Conn& c, int64_t id, std::string_view content, const std::vector<std::string>& mentions,
                          const std::optional<std::string>& status, const std::optional<std::string>& thinking,
                          const std::optional<std::vector<GroupSegment>>& segments);
// NotFound "group message {id}" whatever the cause.
GroupMessage get_group_message(Conn& c, int64_t id);
// Ascending ordinal. Damaged mentions or segments read as [] and null; an unreadable row
// fails the list with Io.
std::vector<GroupMessage> list_group_messages(Conn& c, int64_t group_id);
std::vector<GroupMessage> list_group_messages_after(Conn& c, int64_t group_id, int64_t ordinal);
// Every chat's messages with the status, by group id then ordinal.
std::vector<GroupMessage> list_group_messages_by_status(Conn& c, std::string_view status);

}  // namespace tw::store
