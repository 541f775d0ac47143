// Thin RAII layer over sqlite3 statements, private to the store.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace tw::store {

// Io carrying SQLite's own message for the connection's last error.
AppError sqlite_error(sqlite3* db);

class Stmt {
 public:
  Stmt(Conn& c, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Positional binds, 1-based like ?1.
  Stmt& bind(int i, int64_t v);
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

  bool is_null(int col) const;
  int64_t int64(int col) const;
  std::string text(int col) const;  // NULL reads as ""
  std::optional<std::string> opt_text(int col) const;
  std::optional<int64_t> opt_int64(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Trims Unicode white space at both ends.
std::string trim_unicode(std::string_view s);

// Executes one or more statements without parameters.
void exec(Conn& c, std::string_view sql);
// The single integer of a one-row query.
int64_t query_int(Conn& c, std::string_view sql);

}  // namespace tw::store
