// Shared fixture for the store tests: a fresh data folder and a sealer double.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include "base/core/core.h"
#include "store/connection.h"

namespace tw::store::testing {

// Reversible and visibly different from the clear text, so a test can tell sealed
// columns apart without any cryptography. "foreign:" texts stand for values sealed
// under another installation's key: they do not open.
inline Sealer fake_sealer() {
  return {[](std::string_view clear) {
            std::string s = "sealed:";
            for (auto it = clear.rbegin(); it != clear.rend(); ++it) s += *it;
            return s;
          },
          [](std::string_view stored) -> std::optional<std::string> {
            if (stored.substr(0, 8) == "foreign:") throw AppError::invalid("does not open");
            if (stored.substr(0, 7) != "sealed:") return std::nullopt;
            return std::string(stored.rbegin(), stored.rend() - 7);
          }};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = tw_temp_template("tw_store_XXXXXX");
    root_ = mkdtemp(tmpl.data());
    data_dir_ = root_ / "data" / "com.tarnwheel.desktop";
    db_file_ = data_dir_ / "tarnwheel.db";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  StoreHandle open() {
    return StoreHandle::open(db_file_, {fake_sealer(), [this] { return now_; }});
  }
  // Runs raw SQL on the file with a separate connection (fixtures and inspection).
  void raw(const std::string& sql) {
    sqlite3* db = nullptr;
    std::filesystem::create_directories(db_file_.parent_path());
    ASSERT_EQ(sqlite3_open(db_file_.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }

  std::filesystem::path root_, data_dir_, db_file_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{10};
};

// Rows of a query as "a|b|c" lines, for compact comparisons.
inline std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << ": " << sql;
  std::vector<std::string> out;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) line += '|';
      auto p = sqlite3_column_text(st, i);
      line += p ? reinterpret_cast<const char*>(p) : "NULL";
    }
    out.push_back(line);
  }
  sqlite3_finalize(st);
  return out;
}

inline std::vector<std::string> rows(Conn& c, const std::string& sql) { return rows(c.db(), sql); }

}  // namespace tw::store::testing
