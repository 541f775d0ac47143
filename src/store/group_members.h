// The `group_members` table: the reusable members of group chats, each a name, a persona
// and the agent configuration its hidden tasks run with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/connection.h"
#include "store/enums.h"

namespace tw::store {

struct GroupMember {
  std::string id;
  std::string name;
  std::string description;
  CliKind cli_kind = CliKind::kClaude;
  std::string model;
  std::string effort;
  std::string provider_id;
  std::string permission_mode;
  std::string avatar_emoji;
  std::string created_at;
  bool operator==(const GroupMember&) const = default;
};

// What create and update take. model, effort, provider_id and permission_mode are kept as
// given: the store does not judge them against the task enums.
struct GroupMemberInput {
  std::string name;
  std::string description;
  CliKind cli_kind = CliKind::kClaude;
  std::string model;
  std::string effort;
  std::string provider_id;
  std::string permission_mode;
  std::string avatar_emoji;
};

// id, name, description, cliKind, model, effort, providerId, permissionMode, avatarEmoji,
// createdAt: every key always present.
nlohmann::ordered_json group_member_json(const GroupMember& m);

// NotFound "group member {id}" whatever the cause.
GroupMember get_group_member(Conn& c, std::string_view id);
// Oldest first.
std::vector<GroupMember> list_group_members(Conn& c);
// Names are stored trimmed; "所有人" is reserved. Ids are "member-<ms>", then "-1", "-2"…
GroupMember create_group_member(Conn& c, const GroupMemberInput& in);
GroupMember update_group_member(Conn& c, std::string_view id, const GroupMemberInput& in);
// Refused while any roster names the member.
void delete_group_member(Conn& c, std::string_view id);
// Invalid "成员名称已存在" when another member (not `exclude`) has the name; case-sensitive.
void ensure_unique_member_name(Conn& c, std::string_view name, std::optional<std::string_view> exclude);
bool member_in_any_group(Conn& c, std::string_view member_id);

}  // namespace tw::store
