#include "store/permission_answers.h"

#include "store/db.h"

namespace tw::store {

void insert_permission_answer(Conn& c, const PermissionAnswerRecord& r) {
  Stmt st(c,
          "INSERT INTO task_permission_answers (task_id, tool_use_id, behavior, tool_name, "
          "answered_at, option_kind, option_name) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  st.bind(1, r.task_id)
      .bind(2, r.tool_use_id)
      .bind(3, r.behavior)
      .bind(4, r.tool_name)
      .bind(5, r.answered_at_ms)
      .bind(6, r.option_kind)
      .bind(7, r.option_name);
  st.run();
}

std::vector<PermissionAnswerRecord> list_permission_answers(Conn& c, int64_t task_id) {
  Stmt st(c,
          "SELECT tool_use_id, behavior, tool_name, answered_at, option_kind, option_name "
          "FROM task_permission_answers WHERE task_id = ?1 ORDER BY id");
  st.bind(1, task_id);
  std::vector<PermissionAnswerRecord> out;
  while (st.step())
    out.push_back({task_id, st.opt_text(0), st.text(1), st.text(2), st.int64(3), st.opt_text(4),
                   st.opt_text(5)});
  return out;
}

}  // namespace tw::store
