// The `group_chats` and `group_chat_members` tables: a workspace's group chats with their
// relay settings, and each chat's roster with the members' reading progress and hidden tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/connection.h"
#include "store/group_members.h"

namespace tw::store {

struct GroupChat {
  int64_t id = 0;
  int64_t workspace_id = 0;
  std::string title;
  uint32_t relay_limit = 10;
  bool yolo = false;
  bool auto_compact = true;
  double compact_threshold = 0.85;
  std::string created_at;
};

struct GroupRosterEntry {
  int64_t group_id = 0;
  GroupMember member;
  int64_t position = 0;
  int64_t last_seen_ordinal = 0;
  std::optional<int64_t> hidden_task_id;
};

// id, workspaceId, title, relayLimit, yolo, autoCompact, compactThreshold, createdAt.
nlohmann::ordered_json group_chat_json(const GroupChat& g);
// groupId, member, position, lastSeenOrdinal, hiddenTaskId (null when unset).
nlohmann::ordered_json group_roster_entry_json(const GroupRosterEntry& e);

// NotFound "group chat {id}" whatever the cause.
GroupChat get_group_chat(Conn& c, int64_t id);
// Newest first, ties by the higher id.
std::vector<GroupChat> list_group_chats(Conn& c, int64_t workspace_id);
// The chat row and its roster (positions 0, 1, … in list order) are written together or not
// at all.
GroupChat create_group_chat(Conn& c, int64_t workspace_id, std::string_view title,
                            std::span<const std::string> member_ids);
// Deletes the chat's hidden tasks and the chat (roster and transcript by cascade) in one
// transaction. Stopping the hidden tasks' agents first is the caller's job.
void delete_group_chat(Conn& c, int64_t id);
// Every task that ran a member of the chat, removed members' included.
std::vector<int64_t> group_task_ids(Conn& c, int64_t group_id);
// The new row goes one above the highest position and starts at the transcript's last
// ordinal, so what was said before the member joined is not handed to it as new.
void add_group_chat_member(Conn& c, int64_t group_id, std::string_view member_id);
// Archives the member's hidden task (kept: it goes with the chat) and drops the roster row,
// both or neither.
void remove_group_chat_member(Conn& c, int64_t group_id, std::string_view member_id);
// In position order; an unknown chat has an empty roster.
std::vector<GroupRosterEntry> list_group_roster(Conn& c, int64_t group_id);
void set_last_seen_ordinal(Conn& c, int64_t group_id, std::string_view member_id, int64_t ordinal);
void set_hidden_task_id(Conn& c, int64_t group_id, std::string_view member_id, int64_t task_id);
// Invalid "换脑阈值须在 0~1 之间" unless 0 <= threshold <= 1 (checked before the chat).
GroupChat update_group_settings(Conn& c, int64_t group_id, uint32_t relay_limit, bool yolo,
                                bool auto_compact, double compact_threshold);

}  // namespace tw::store
