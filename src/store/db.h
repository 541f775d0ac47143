// Thin RAII layer over sqlite3 statements, private to the store.
#pragma once

#include <sqlite3.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/core.h"
#include "store/connection.h"

namespace tw::store {

// Io carrying SQLite's own message for the connection's last error.
AppError sqlite_error(sqlite3* db);

// Inside a joined commit whose transaction SQLite has already rolled back: throws the
// reason, so that no statement of the step commits on its own.
void check_joined(Conn& c);
// Records a failed statement's message; when it cost a joined commit its transaction, that
// message is the step's reason from here on.
void note_failure(Conn& c, const std::string& message);

// Prepared statements of one connection, keyed by their SQL text. A statement in use is
// taken out of the cache and put back reset when its Stmt ends, so the same SQL can run
// nested (a second Stmt of it prepares its own copy).
struct StmtCache {
  // Above this many texts further statements are finalized instead of kept; the store
  // has far fewer distinct statements, so only one-off SQL is refused.
  static constexpr size_t kCapacity = 128;

  ~StmtCache() { clear(); }
  sqlite3_stmt* take(std::string_view sql, std::string& key);
  void give(std::string key, sqlite3_stmt* st);
  void clear();

  std::map<std::string, sqlite3_stmt*, std::less<>> entries;
};

class Stmt {
 public:
  // Prepares `sql`, or reuses the connection's cached statement of the same text.
  Stmt(Conn& c, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Positional binds, 1-based like ?1.
  Stmt& bind(int i, int64_t v);
  Stmt& bind_real(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::optional<std::string>& v);
  Stmt& bind(int i, std::optional<int64_t> v);
  Stmt& bind_null(int i);

  // Advances to the next row; false when done. Throws Io on failure.
  bool step();
  // Runs a statement that yields no rows; answers the number of changed rows.
  int64_t run();

  int type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
  bool is_null(int col) const;
  int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;  // NULL reads as ""
  // The column's text without a copy; valid until the next step or reset.
  std::string_view view(int col) const;
  std::optional<std::string> opt_text(int col) const;
  // NULL as nullopt, else the text as `view` gives it, from one look at the column.
  std::optional<std::string_view> opt_view(int col) const;
  std::optional<int64_t> opt_int64(int col) const;

 private:
  AppError failed();

  Conn* conn_;
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  StmtCache* cache_;
  std::string key_;  // the SQL text, to return the statement to the cache
};

// Drops every cached statement (after the migrations, whose one-off SQL would otherwise
// fill the cache).
void clear_statement_cache(Conn& c);

// A provider key as the `api_key` column holds it, and back: '' stays ''; a plain key
// of an earlier version opens as it is; one that does not open here opens as ''.
std::string open_provider_key(Conn& c, std::string_view provider_id, std::string stored);
std::string seal_provider_key(Conn& c, std::string_view key);

// Every table and index of the current schema, as the migration steps leave them: how a
// store with no schema yet is created.
extern const char* const kCurrentSchema;

// Executes one or more statements without parameters.
void exec(Conn& c, std::string_view sql);
// The single integer of a one-row query.
int64_t query_int(Conn& c, std::string_view sql);

}  // namespace tw::store
