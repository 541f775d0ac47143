// Share records. Columns are read by position in table order, each checked for its type:
// a row that does not hold what its column should fails the whole operation.
#include "store/shares.h"

#include <sqlite3.h>

#include "store/db.h"

namespace tw::store {

namespace {

constexpr const char* kColumns =
    "share_id, device_id, task_id, workspace_name, task_title, url, delete_token, password, message_count, "
    "created_at, expires_at, revoked_at";

[[noreturn]] void wrong_type(int col, const char* want) {
  throw AppError::io("Invalid column type at index " + std::to_string(col) + " of shares: expected " + want);
}
std::string text_at(Stmt& st, int col) {
  if (st.type(col) != SQLITE_TEXT) wrong_type(col, "text");
  return st.text(col);
}
std::optional<std::string> opt_text_at(Stmt& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return text_at(st, col);
}
int64_t int_at(Stmt& st, int col) {
  if (st.type(col) != SQLITE_INTEGER) wrong_type(col, "integer");
  return st.int64(col);
}
std::optional<int64_t> opt_int_at(Stmt& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return int_at(st, col);
}

ShareRecord read_row(Conn& c, Stmt& st) {
  ShareRecord r;
  r.share_id = text_at(st, 0);
  r.device_id = text_at(st, 1);
  r.task_id = int_at(st, 2);
  r.workspace_name = text_at(st, 3);
  r.task_title = text_at(st, 4);
  r.url = text_at(st, 5);
  r.delete_token = open_secret(c, "a share's delete token", text_at(st, 6));
  if (auto p = opt_text_at(st, 7)) r.password = open_secret(c, "a share's password", *p);
  r.message_count = int_at(st, 8);
  r.created_at = int_at(st, 9);
  r.expires_at = int_at(st, 10);
  r.revoked_at = opt_int_at(st, 11);
  return r;
}

}  // namespace

std::vector<ShareRecord> list_shares(Conn& c) {
  Stmt st(c, std::string("SELECT ") + kColumns + " FROM shares WHERE revoked_at IS NULL ORDER BY created_at DESC");
  std::vector<ShareRecord> out;
  while (st.step()) out.push_back(read_row(c, st));
  return out;
}

void insert_share(Conn& c, const ShareRecord& r) {
  std::optional<std::string> password;
  if (r.password) password = c.sealer().seal(*r.password);
  Stmt(c, std::string("INSERT INTO shares (") + kColumns + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
      .bind(1, r.share_id)
      .bind(2, r.device_id)
      .bind(3, r.task_id)
      .bind(4, r.workspace_name)
      .bind(5, r.task_title)
      .bind(6, r.url)
      .bind(7, seal_secret(c, r.delete_token))
      .bind(8, password)
      .bind(9, r.message_count)
      .bind(10, r.created_at)
      .bind(11, r.expires_at)
      .bind(12, r.revoked_at)
      .run();
}

void revoke_share(Conn& c, std::string_view share_id, int64_t at) {
  Stmt(c, "UPDATE shares SET revoked_at = ?2 WHERE share_id = ?1").bind(1, share_id).bind(2, at).run();
}

void delete_share(Conn& c, std::string_view share_id) {
  Stmt(c, "DELETE FROM shares WHERE share_id = ?1").bind(1, share_id).run();
}

std::optional<ShareRecord> get_share(Conn& c, std::string_view share_id) {
  Stmt st(c, std::string("SELECT ") + kColumns + " FROM shares WHERE share_id = ?1");
  st.bind(1, share_id);
  if (!st.step()) return std::nullopt;
  return read_row(c, st);
}

}  // namespace tw::store
