#include "store/turn_notes.h"

#include <chrono>

#include "base/core/core.h"
#include "store/db.h"

namespace tw::store {

void insert_turn_note(Conn& c, const TurnNoteRecord& r) {
  Stmt st(c,
          "INSERT INTO task_turn_notes (task_id, user_ordinal, text, level, noted_at, crashed) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  st.bind(1, r.task_id)
      .bind(2, r.user_ordinal)
      .bind(3, r.text)
      .bind(4, r.level)
      .bind(5, r.noted_at_ms)
      .bind(6, int64_t{r.crashed ? 1 : 0});
  st.run();
}

namespace {

void keep(StoreHandle& db, int64_t task_id, std::optional<uint32_t> ordinal, std::string text,
          std::optional<std::string> level, bool crashed, std::string_view tag) {
  if (!ordinal) return;
  const TurnNoteRecord r{task_id,
                         *ordinal,
                         std::move(text),
                         std::move(level),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count(),
                         crashed};
  try {
    auto c = db.lock();
    insert_turn_note(*c, r);
  } catch (const std::exception& e) {
    log_line(tag, std::string("turn note not kept: ") + e.what());
  }
}

}  // namespace

void keep_turn_note(StoreHandle& db, int64_t task_id, std::optional<uint32_t> ordinal,
                    std::string text, std::optional<std::string> level, std::string_view tag) {
  keep(db, task_id, ordinal, std::move(text), std::move(level), false, tag);
}

void keep_crash_note(StoreHandle& db, int64_t task_id, std::optional<uint32_t> ordinal,
                     std::string text, std::string_view tag) {
  keep(db, task_id, ordinal, std::move(text), std::string("error"), true, tag);
}

std::vector<TurnNoteRecord> list_turn_notes(Conn& c, int64_t task_id) {
  Stmt st(c,
          "SELECT user_ordinal, text, level, noted_at, crashed FROM task_turn_notes "
          "WHERE task_id = ?1 ORDER BY id");
  st.bind(1, task_id);
  std::vector<TurnNoteRecord> out;
  while (st.step())
    out.push_back(
        {task_id, st.int64(0), st.text(1), st.opt_text(2), st.int64(3), st.int64(4) != 0});
  return out;
}

}  // namespace tw::store
