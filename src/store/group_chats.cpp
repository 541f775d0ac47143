// `group_chats` and `group_chat_members`.
#include "store/group_chats.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/providers.h"
#include "store/tasks.h"

namespace tw::store {

namespace {

constexpr const char* kColumns =
    "id, workspace_id, title, relay_limit, yolo, auto_compact, compact_threshold, created_at";

GroupChat group_chat_from_row(const Stmt& st) {
  GroupChat g;
  g.id = st.int64(0);
  g.workspace_id = st.int64(1);
  g.title = st.text(2);
  int64_t limit = st.int64(3);
  g.relay_limit = limit < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(limit) & 0xFFFFFFFFu);
  g.yolo = st.int64(4) != 0;
  g.auto_compact = st.int64(5) != 0;
  g.compact_threshold = st.real(6);
  g.created_at = st.text(7);
  return g;
}

AppError roster_row_missing(int64_t group_id, std::string_view member_id) {
  return AppError::not_found("group " + std::to_string(group_id) + " member " + std::string(member_id));
}

}  // namespace

nlohmann::ordered_json group_chat_json(const GroupChat& g) {
  nlohmann::ordered_json j;
  j["id"] = g.id;
  j["workspaceId"] = g.workspace_id;
  j["title"] = g.title;
  j["relayLimit"] = g.relay_limit;
  j["yolo"] = g.yolo;
  j["autoCompact"] = g.auto_compact;
  j["compactThreshold"] = g.compact_threshold;
  j["createdAt"] = g.created_at;
  return j;
}

nlohmann::ordered_json group_roster_entry_json(const GroupRosterEntry& e) {
  nlohmann::ordered_json j;
  j["groupId"] = e.group_id;
  j["member"] = group_member_json(e.member);
  j["position"] = e.position;
  j["lastSeenOrdinal"] = e.last_seen_ordinal;
  j["hiddenTaskId"] = e.hidden_task_id ? nlohmann::ordered_json(*e.hidden_task_id) : nlohmann::ordered_json();
  return j;
}

GroupChat get_group_chat(Conn& c, int64_t id) {
  try {
    Stmt st(c, std::string("SELECT ") + kColumns + " FROM group_chats WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) return group_chat_from_row(st);
  } catch (const AppError&) {
    // Every failure, a database error among them, answers as the chat not found (below).
  }
  throw AppError::not_found("group chat " + std::to_string(id));
}

std::vector<GroupChat> list_group_chats(Conn& c, int64_t workspace_id) {
  Stmt st(c, std::string("SELECT ") + kColumns +
                 " FROM group_chats WHERE workspace_id = ?1 ORDER BY created_at DESC, id DESC");
  st.bind(1, workspace_id);
  std::vector<GroupChat> out;
  while (st.step()) out.push_back(group_chat_from_row(st));
  return out;
}

GroupChat create_group_chat(Conn& c, int64_t workspace_id, std::string_view title,
                            std::span<const std::string> member_ids) {
  std::string trimmed = trim_unicode(title);
  if (trimmed.empty()) throw AppError::invalid("群名称不能为空");
  if (member_ids.empty()) throw AppError::invalid("群至少需要一名成员");
  for (const auto& id : member_ids) get_group_member(c, id);
  int64_t group_id = 0;
  // One transaction: a member listed twice breaks the roster's key, and must not leave a
  // chat behind with half its roster.
  in_transaction(c, [&] {
    Stmt(c, "INSERT INTO group_chats (workspace_id, title, created_at) VALUES (?1, ?2, ?3)")
        .bind(1, workspace_id).bind(2, trimmed).bind(3, c.now_text()).run();
    group_id = sqlite3_last_insert_rowid(c.db());
    int64_t position = 0;
    for (const auto& id : member_ids) {
      Stmt(c, "INSERT INTO group_chat_members (group_id, member_id, position) VALUES (?1, ?2, ?3)")
          .bind(1, group_id).bind(2, id).bind(3, position++).run();
    }
  });
  return get_group_chat(c, group_id);
}

void delete_group_chat(Conn& c, int64_t id) {
  get_group_chat(c, id);
  // Tasks have no cascade from chats; both deletes go together so a failure cannot leave a
  // chat whose hidden tasks are already gone.
  in_transaction(c, [&] {
    Stmt(c, "DELETE FROM tasks WHERE group_id = ?1").bind(1, id).run();
    Stmt(c, "DELETE FROM group_chats WHERE id = ?1").bind(1, id).run();
  });
}

std::vector<int64_t> group_task_ids(Conn& c, int64_t group_id) {
  Stmt st(c, "SELECT id FROM tasks WHERE group_id = ?1");
  st.bind(1, group_id);
  std::vector<int64_t> out;
  while (st.step()) out.push_back(st.int64(0));
  return out;
}

void add_group_chat_member(Conn& c, int64_t group_id, std::string_view member_id) {
  get_group_chat(c, group_id);
  get_group_member(c, member_id);
  {
    Stmt st(c, "SELECT COUNT(*) FROM group_chat_members WHERE group_id = ?1 AND member_id = ?2");
    st.bind(1, group_id).bind(2, member_id);
    if (st.step() && st.int64(0) > 0) throw AppError::invalid("该成员已在群中");
  }
  Stmt(c,
       "INSERT INTO group_chat_members (group_id, member_id, position, last_seen_ordinal) VALUES (?1, ?2, "
       "(SELECT COALESCE(MAX(position), -1) + 1 FROM group_chat_members WHERE group_id = ?1), "
       "(SELECT COALESCE(MAX(ordinal), 0) FROM group_messages WHERE group_id = ?1))")
      .bind(1, group_id).bind(2, member_id).run();
}

void remove_group_chat_member(Conn& c, int64_t group_id, std::string_view member_id) {
  std::optional<int64_t> hidden;
  try {
    Stmt st(c, "SELECT hidden_task_id FROM group_chat_members WHERE group_id = ?1 AND member_id = ?2");
    st.bind(1, group_id).bind(2, member_id);
    if (!st.step()) throw roster_row_missing(group_id, member_id);
    hidden = st.opt_int64(0);
  } catch (const AppError&) {
    throw roster_row_missing(group_id, member_id);
  }
  in_transaction(c, [&] {
    if (hidden) set_task_archived(c, *hidden, true);
    Stmt(c, "DELETE FROM group_chat_members WHERE group_id = ?1 AND member_id = ?2")
        .bind(1, group_id).bind(2, member_id).run();
  });
}

std::vector<GroupRosterEntry> list_group_roster(Conn& c, int64_t group_id) {
  std::vector<GroupRosterEntry> out;
  std::vector<std::string> member_ids;
  {
    Stmt st(c,
            "SELECT gcm.group_id, gcm.position, gcm.last_seen_ordinal, gcm.hidden_task_id, gcm.member_id "
            "FROM group_chat_members gcm WHERE gcm.group_id = ?1 ORDER BY gcm.position ASC");
    st.bind(1, group_id);
    while (st.step()) {
      GroupRosterEntry e;
      e.group_id = st.int64(0);
      e.position = st.int64(1);
      e.last_seen_ordinal = st.int64(2);
      e.hidden_task_id = st.opt_int64(3);
      out.push_back(std::move(e));
      member_ids.push_back(st.text(4));
    }
  }
  for (size_t i = 0; i < out.size(); ++i) out[i].member = get_group_member(c, member_ids[i]);
  return out;
}

void set_last_seen_ordinal(Conn& c, int64_t group_id, std::string_view member_id, int64_t ordinal) {
  int64_t n = Stmt(c, "UPDATE group_chat_members SET last_seen_ordinal = ?3 WHERE group_id = ?1 AND member_id = ?2")
                  .bind(1, group_id).bind(2, member_id).bind(3, ordinal).run();
  if (n == 0) throw roster_row_missing(group_id, member_id);
}

void set_hidden_task_id(Conn& c, int64_t group_id, std::string_view member_id, int64_t task_id) {
  int64_t n = Stmt(c, "UPDATE group_chat_members SET hidden_task_id = ?3 WHERE group_id = ?1 AND member_id = ?2")
                  .bind(1, group_id).bind(2, member_id).bind(3, task_id).run();
  if (n == 0) throw roster_row_missing(group_id, member_id);
}

GroupChat update_group_settings(Conn& c, int64_t group_id, uint32_t relay_limit, bool yolo,
                                bool auto_compact, double compact_threshold) {
  if (!(compact_threshold >= 0.0 && compact_threshold <= 1.0)) {
    throw AppError::invalid("换脑阈值须在 0~1 之间");
  }
  int64_t n = Stmt(c, "UPDATE group_chats SET relay_limit=?2, yolo=?3, auto_compact=?4, compact_threshold=?5 WHERE id=?1")
                  .bind(1, group_id).bind(2, static_cast<int64_t>(relay_limit)).bind(3, int64_t{yolo ? 1 : 0})
                  .bind(4, int64_t{auto_compact ? 1 : 0}).bind_real(5, compact_threshold).run();
  if (n == 0) throw AppError::not_found("group chat " + std::to_string(group_id));
  return get_group_chat(c, group_id);
}

}  // namespace tw::store
