// `group_members`: the member library of the group chats.
#include "store/group_members.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/providers.h"

namespace tw::store {

namespace {

constexpr const char* kColumns =
    "id, name, description, cli_kind, model, effort, provider_id, permission_mode, avatar_emoji, created_at";

GroupMember group_member_from_row(const Stmt& st) {
  GroupMember m;
  m.id = st.text(0);
  m.name = st.text(1);
  m.description = st.text(2);
  // A family this build does not know (a newer version's, a hand edit) runs as Claude Code
  // rather than hiding the member.
  m.cli_kind = enum_from_wire<CliKind>(st.view(3)).value_or(CliKind::kClaude);
  m.model = st.text(4);
  m.effort = st.text(5);
  m.provider_id = st.text(6);
  m.permission_mode = st.text(7);
  m.avatar_emoji = st.text(8);
  m.created_at = st.text(9);
  return m;
}

// Name rules shared by create and update; answers the trimmed name.
std::string checked_name(Conn& c, std::string_view name, std::optional<std::string_view> exclude) {
  std::string trimmed = trim_unicode(name);
  if (trimmed == "所有人") throw AppError::invalid("「所有人」是保留名称，请换一个名字");
  if (trimmed.empty()) throw AppError::invalid("成员名称不能为空");
  ensure_unique_member_name(c, trimmed, exclude);
  return trimmed;
}

bool member_exists(Conn& c, const std::string& id) {
  try {
    get_group_member(c, id);
    return true;
  } catch (const AppError&) {
    return false;  // a probe that fails counts as free; the insert is the final judge
  }
}

}  // namespace

nlohmann::ordered_json group_member_json(const GroupMember& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["cliKind"] = to_wire(m.cli_kind);
  j["model"] = m.model;
  j["effort"] = m.effort;
  j["providerId"] = m.provider_id;
  j["permissionMode"] = m.permission_mode;
  j["avatarEmoji"] = m.avatar_emoji;
  j["createdAt"] = m.created_at;
  return j;
}

GroupMember get_group_member(Conn& c, std::string_view id) {
  try {
    Stmt st(c, std::string("SELECT ") + kColumns + " FROM group_members WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) return group_member_from_row(st);
  } catch (const AppError&) {
    // Every failure, a database error among them, answers as the member not found (below).
  }
  throw AppError::not_found("group member " + std::string(id));
}

std::vector<GroupMember> list_group_members(Conn& c) {
  Stmt st(c, std::string("SELECT ") + kColumns + " FROM group_members ORDER BY created_at ASC");
  std::vector<GroupMember> out;
  while (st.step()) out.push_back(group_member_from_row(st));
  return out;
}

void ensure_unique_member_name(Conn& c, std::string_view name, std::optional<std::string_view> exclude) {
  Stmt st(c, "SELECT COUNT(*) FROM group_members WHERE name = ?1 AND id != ?2");
  // Create excludes the empty text, never NULL: "id != NULL" would match no row at all.
  st.bind(1, name).bind(2, exclude ? *exclude : std::string_view(""));
  if (st.step() && st.int64(0) > 0) throw AppError::invalid("成员名称已存在");
}

bool member_in_any_group(Conn& c, std::string_view member_id) {
  Stmt st(c, "SELECT COUNT(*) FROM group_chat_members WHERE member_id = ?1");
  st.bind(1, member_id);
  return st.step() && st.int64(0) > 0;
}

GroupMember create_group_member(Conn& c, const GroupMemberInput& in) {
  std::string name = checked_name(c, in.name, std::nullopt);
  const auto now = c.now();
  const std::string created_at = rfc3339(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string base = "member-" + std::to_string(ms);
  std::string id = base;
  for (int n = 1; member_exists(c, id); ++n) id = base + "-" + std::to_string(n);
  Stmt(c,
       "INSERT INTO group_members (id, name, description, cli_kind, model, effort, provider_id, "
       "permission_mode, avatar_emoji, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
      .bind(1, id).bind(2, name).bind(3, in.description).bind(4, to_wire(in.cli_kind)).bind(5, in.model)
      .bind(6, in.effort).bind(7, in.provider_id).bind(8, in.permission_mode).bind(9, in.avatar_emoji)
      .bind(10, created_at).run();
  return get_group_member(c, id);
}

GroupMember update_group_member(Conn& c, std::string_view id, const GroupMemberInput& in) {
  std::string name = checked_name(c, in.name, id);
  int64_t n = Stmt(c,
                   "UPDATE group_members SET name = ?2, description = ?3, cli_kind = ?4, model = ?5, "
                   "effort = ?6, provider_id = ?7, permission_mode = ?8, avatar_emoji = ?9 WHERE id = ?1")
                  .bind(1, id).bind(2, name).bind(3, in.description).bind(4, to_wire(in.cli_kind))
                  .bind(5, in.model).bind(6, in.effort).bind(7, in.provider_id).bind(8, in.permission_mode)
                  .bind(9, in.avatar_emoji).run();
  if (n == 0) throw AppError::not_found("group member " + std::string(id));
  return get_group_member(c, id);
}

void delete_group_member(Conn& c, std::string_view id) {
  if (member_in_any_group(c, id)) throw AppError::invalid("成员仍在群聊中，请先将其移出所有群再删除");
  int64_t n = Stmt(c, "DELETE FROM group_members WHERE id = ?1").bind(1, id).run();
  if (n == 0) throw AppError::not_found("group member " + std::string(id));
}

}  // namespace tw::store
