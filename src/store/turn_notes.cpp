#include "store/turn_notes.h"

#include <chrono>

#include "base/core/core.h"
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

void keep_turn_note(StoreHandle& db, int64_t task_id, std::optional<uint32_t> ordinal,
                    std::string text, std::optional<std::string> level, std::string_view tag) {
  if (!ordinal) return;
  const TurnNoteRecord r{task_id, *ordinal, std::move(text), std::move(level),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()};
  try {
    auto c = db.lock();
    insert_turn_note(*c, r);
  } catch (const std::exception& e) {
    log_line(tag, std::string("turn note not kept: ") + e.what());
  }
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
