// A session's stored messages read straight from the folder's OpenCode database, so a
// history shows without starting `opencode serve` for it: the server keeps each message's
// record and each part's record as JSON beside their ids, and answers them joined.
#include <sqlite3.h>

#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/core/core.h"

#include "drivers/opencode/opencode.h"

namespace tw::opencode {

namespace {

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using Stmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw AppError::io("读取 OpenCode 数据库失败(" + std::string(what) + "): " + sqlite3_errmsg(db));
}

Stmt prepare(sqlite3* db, const char* sql, const std::string& session_id) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) fail(db, "prepare");
  Stmt stmt(st, sqlite3_finalize);
  sqlite3_bind_text(st, 1, session_id.data(), static_cast<int>(session_id.size()), SQLITE_TRANSIENT);
  return stmt;
}

std::string column_text(sqlite3_stmt* st, int i) {
  const auto* p = sqlite3_column_text(st, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

// A record that is not a JSON object reads as an empty one, as a server would skip it.
Json record(sqlite3_stmt* st, int i) {
  Json v = Json::parse(column_text(st, i), nullptr, false);
  return v.is_object() ? v : Json::object();
}

bool session_exists(sqlite3* db, const std::string& session_id) {
  auto st = prepare(db, "SELECT 1 FROM session WHERE id = ?1", session_id);
  const int rc = sqlite3_step(st.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db, "session");
  return rc == SQLITE_ROW;
}

}  // namespace

std::vector<Json> opencode_db_session_messages(const fs::path& db_file, const std::string& session_id) {
  sqlite3* raw = nullptr;
  // Never create OpenCode's database: without the file OpenCode has no such session.
  const int rc = sqlite3_open_v2(db_file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw, sqlite3_close);
  if (rc != SQLITE_OK) fail(raw, "open");
  // A running server may be committing a turn; its writes are short.
  sqlite3_busy_timeout(raw, 2000);
  if (!session_exists(raw, session_id)) throw AppError::not_found("OpenCode 会话不存在: " + session_id);
  std::vector<Json> out;
  std::map<std::string, size_t> at;
  auto messages = prepare(raw, "SELECT id, data FROM message WHERE session_id = ?1 ORDER BY time_created, id", session_id);
  for (int step; (step = sqlite3_step(messages.get())) != SQLITE_DONE;) {
    if (step != SQLITE_ROW) fail(raw, "message");
    Json info = record(messages.get(), 1);
    std::string id = column_text(messages.get(), 0);
    info["id"] = id;
    info["sessionID"] = session_id;
    at[id] = out.size();
    out.push_back(Json{{"info", std::move(info)}, {"parts", Json::array()}});
  }
  auto parts = prepare(raw, "SELECT id, message_id, data FROM part WHERE session_id = ?1 ORDER BY message_id, id", session_id);
  for (int step; (step = sqlite3_step(parts.get())) != SQLITE_DONE;) {
    if (step != SQLITE_ROW) fail(raw, "part");
    auto it = at.find(column_text(parts.get(), 1));
    if (it == at.end()) continue;
    Json part = record(parts.get(), 2);
    part["id"] = column_text(parts.get(), 0);
    part["sessionID"] = session_id;
    part["messageID"] = it->first;
    out[it->second]["parts"].push_back(std::move(part));
  }
  return out;
}

}  // namespace tw::opencode
