#include "store/turn_notes.h"

#include "store/db.h"

namespace tw::store {

void insert_turn_note(Conn& c, const TurnNoteRecord& r) {
  Stmt st(c,
          "INSERT INTO task_turn_notes (task_id, user_ordinal, text, level, noted_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5)");
  st.bind(1, r.task_id)
      .bind(2, r.user_ordinal)
      .bind(3, r.text)
      .bind(4, r.level)
      .bind(5, r.noted_at_ms);
  st.run();
}

std::vector<TurnNoteRecord> list_turn_notes(Conn& c, int64_t task_id) {
  Stmt st(c,
          "SELECT user_ordinal, text, level, noted_at FROM task_turn_notes WHERE task_id = ?1 "
          "ORDER BY id");
  st.bind(1, task_id);
  std::vector<TurnNoteRecord> out;
  while (st.step()) out.push_back({task_id, st.int64(0), st.text(1), st.opt_text(2), st.int64(3)});
  return out;
}

}  // namespace tw::store
