// The `bot_sessions` table: what the bots remember of each chat user.
#include "store/bots.h"
#include "store/db.h"

namespace tw::store {

namespace {

// Creating the row and writing the value are one step: a setter never leaves a fresh
// row without its value.
template <class Bind>
void set_session_column(Conn& c, std::string_view bot_id, std::string_view user_id, std::string_view sql,
                        Bind bind_value) {
  in_transaction(c, [&] {
    ensure_bot_session(c, bot_id, user_id);
    Stmt st(c, sql);
    st.bind(1, bot_id).bind(2, user_id);
    bind_value(st);
    st.bind(4, c.now_text()).run();
  });
}

}  // namespace

std::optional<BotSession> get_bot_session(Conn& c, std::string_view bot_id, std::string_view user_id) {
  Stmt st(c,
          "SELECT bot_id, user_id, current_workspace_id, current_task_id, activated, last_context_token\n"
          "                 FROM bot_sessions WHERE bot_id = ?1 AND user_id = ?2");
  st.bind(1, bot_id).bind(2, user_id);
  if (!st.step()) return std::nullopt;
  return BotSession{st.text(0), st.text(1), st.opt_int64(2), st.opt_int64(3), st.int64(4) != 0, st.opt_text(5)};
}

void ensure_bot_session(Conn& c, std::string_view bot_id, std::string_view user_id) {
  Stmt(c,
       "INSERT OR IGNORE INTO bot_sessions (bot_id, user_id, activated, updated_at)\n"
       "                 VALUES (?1, ?2, 0, ?3)")
      .bind(1, bot_id).bind(2, user_id).bind(3, c.now_text()).run();
}

void set_bot_session_activated(Conn& c, std::string_view bot_id, std::string_view user_id, bool activated) {
  set_session_column(c, bot_id, user_id,
                     "UPDATE bot_sessions SET activated = ?3, updated_at = ?4 WHERE bot_id = ?1 AND user_id = ?2",
                     [&](Stmt& st) { st.bind(3, int64_t{activated ? 1 : 0}); });
}

void set_bot_session_task(Conn& c, std::string_view bot_id, std::string_view user_id,
                          std::optional<int64_t> task_id) {
  set_session_column(c, bot_id, user_id,
                     "UPDATE bot_sessions SET current_task_id = ?3, updated_at = ?4 WHERE bot_id = ?1 AND user_id = ?2",
                     [&](Stmt& st) { st.bind(3, task_id); });
}

void set_bot_session_workspace(Conn& c, std::string_view bot_id, std::string_view user_id,
                               std::optional<int64_t> workspace_id) {
  set_session_column(
      c, bot_id, user_id,
      "UPDATE bot_sessions SET current_workspace_id = ?3, updated_at = ?4 WHERE bot_id = ?1 AND user_id = ?2",
      [&](Stmt& st) { st.bind(3, workspace_id); });
}

void set_bot_session_granularity(Conn& c, std::string_view bot_id, std::string_view user_id,
                                 std::optional<ReplyGranularity> level) {
  std::optional<std::string> text;
  if (level) text = std::string(to_wire(*level));
  set_session_column(c, bot_id, user_id,
                     "UPDATE bot_sessions SET reply_granularity = ?3, updated_at = ?4 WHERE bot_id = ?1 AND user_id = ?2",
                     [&](Stmt& st) { st.bind(3, text); });
}

void set_bot_session_context_token(Conn& c, std::string_view bot_id, std::string_view user_id,
                                   const std::optional<std::string>& token) {
  set_session_column(
      c, bot_id, user_id,
      "UPDATE bot_sessions SET last_context_token = ?3, updated_at = ?4 WHERE bot_id = ?1 AND user_id = ?2",
      [&](Stmt& st) { st.bind(3, token); });
}

ReplyGranularity get_bot_session_granularity(Conn& c, std::string_view bot_id, std::string_view user_id) {
  {
    Stmt st(c, "SELECT reply_granularity FROM bot_sessions WHERE bot_id = ?1 AND user_id = ?2");
    st.bind(1, bot_id).bind(2, user_id);
    if (st.step() && !st.is_null(0)) {
      return st.view(0) == "full" ? ReplyGranularity::kFull : ReplyGranularity::kStandard;
    }
  }
  return get_bot(c, bot_id).reply_granularity;
}

std::vector<BotSessionTask> list_bot_session_tasks(Conn& c) {
  Stmt st(c,
          "SELECT current_task_id, bot_id, user_id\n"
          "                 FROM bot_sessions WHERE current_task_id IS NOT NULL");
  std::vector<BotSessionTask> out;
  while (st.step()) {
    if (st.type(0) != SQLITE_INTEGER || st.type(1) != SQLITE_TEXT || st.type(2) != SQLITE_TEXT) {
      throw AppError::io("Invalid column type in bot_sessions row");
    }
    out.push_back({st.int64(0), st.text(1), st.text(2)});
  }
  return out;
}

}  // namespace tw::store
