#include "store/write_gate.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/test_support.h"

namespace tw::store {
namespace {

using testing::StoreTest;

struct Db {
  sqlite3* db = nullptr;
  Db(const std::filesystem::path& file, const char* vfs) {
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  }
  ~Db() { sqlite3_close_v2(db); }
  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  int count() {
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }
};

// A gate that its first write opens: reads never run what it waits for, a write that finds
// it failing fails without a byte reaching the file (and is the user's to see), the next
// write tries again, and once it has succeeded it is never run again, however many threads
// write at once.
TEST_F(StoreTest, AGateOpenedByTheFirstWriteLetsNothingThroughBeforeItSucceeds) {
  std::filesystem::create_directories(data_dir_);
  {
    Db plain(db_file_, nullptr);
    ASSERT_EQ(plain.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);"), SQLITE_OK);
  }
  const auto size_before = std::filesystem::file_size(db_file_);
  std::atomic<int> runs{0};
  std::atomic<bool> succeed{false};
  WriteGate gate([&] {
    ++runs;
    return succeed.load();
  });
  Db db(db_file_, gate.vfs_name());
  EXPECT_EQ(db.count(), 1);
  EXPECT_EQ(runs.load(), 0);

  EXPECT_EQ(db.exec("INSERT INTO t VALUES (2)") & 0xff, SQLITE_IOERR);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(gate.passed());
  EXPECT_EQ(db.count(), 1);
  EXPECT_FALSE(std::filesystem::exists(db_file_.string() + "-wal") &&
               std::filesystem::file_size(db_file_.string() + "-wal") > 0);
  EXPECT_EQ(std::filesystem::file_size(db_file_), size_before);

  succeed = true;
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      Db own(db_file_, gate.vfs_name());
      sqlite3_busy_timeout(own.db, 10000);
      if (own.exec("INSERT INTO t VALUES (3)") != SQLITE_OK) ++failed;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(gate.passed());
  EXPECT_EQ(db.count(), 5);
}

}  // namespace
}  // namespace tw::store
