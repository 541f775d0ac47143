// `workspaces`: the folders the user opened, in their list order.
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "store/db.h"
#include "store/workspaces.h"

namespace tw::store {

namespace {
Workspace from_row(const Stmt& st) {
  return {st.int64(0), st.text(1), st.text(2), st.int64(3) != 0};
}
std::string to_json(const Workspace& w, std::string_view git_key) {
  std::string s = "{\"id\":" + std::to_string(w.id) + ",\"name\":";
  json::write_string(s, w.name);
  s += ",\"path\":";
  json::write_string(s, w.path);
  s += ",";
  json::write_string(s, git_key);
  s += w.git_detected ? ":true}" : ":false}";
  return s;
}
}  // namespace

std::string workspace_to_json(const Workspace& w) { return to_json(w, "git_detected"); }
std::string workspace_to_bridge_json(const Workspace& w) { return to_json(w, "gitDetected"); }

std::vector<Workspace> list_workspaces(Conn& c) {
  Stmt st(c, "SELECT id, name, path, git_detected FROM workspaces ORDER BY sort_order ASC");
  std::vector<Workspace> out;
  while (st.step()) out.push_back(from_row(st));
  return out;
}

Workspace get_workspace_by_path(Conn& c, std::string_view path) {
  try {
    Stmt st(c, "SELECT id, name, path, git_detected FROM workspaces WHERE path = ?1");
    st.bind(1, path);
    if (st.step()) return from_row(st);
  } catch (const AppError&) {
    // Every failure, a database error among them, answers as the workspace not found (below).
  }
  throw AppError::not_found("workspace " + std::string(path));
}

Workspace upsert_workspace(Conn& c, std::string_view name, std::string_view path, bool git_detected) {
  in_transaction(c, [&] {
    const std::string now = c.now_text();
    int64_t top = query_int(c, "SELECT COALESCE(MIN(sort_order), 1) - 1 FROM workspaces");
    Stmt(c,
         "INSERT INTO workspaces (name, path, git_detected, created_at, last_opened_at, sort_order) "
         "VALUES (?1, ?2, ?3, ?4, ?4, ?5) ON CONFLICT(path) DO UPDATE SET last_opened_at = ?4")
        .bind(1, name).bind(2, path).bind(3, int64_t{git_detected ? 1 : 0}).bind(4, now).bind(5, top).run();
  });
  return get_workspace_by_path(c, path);
}

void set_workspace_sort_order(Conn& c, std::span<const int64_t> ids) {
  in_transaction(c, [&] {
    for (size_t i = 0; i < ids.size(); ++i) {
      Stmt(c, "UPDATE workspaces SET sort_order = ?1 WHERE id = ?2")
          .bind(1, static_cast<int64_t>(i)).bind(2, ids[i]).run();
    }
  });
}

void delete_workspace(Conn& c, int64_t id) {
  Stmt(c, "DELETE FROM workspaces WHERE id = ?1").bind(1, id).run();
}

}  // namespace tw::store
