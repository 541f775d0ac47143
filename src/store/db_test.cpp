#include <atomic>
#include <thread>

#include "store/db.h"
#include "store/test_support.h"

namespace tw::store {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, CachedStatementsRunNestedAndAfterSchemaChanges) {
  auto h = open();
  auto c = h.lock();
  const std::string sql = "SELECT id FROM model_providers WHERE sort_order < ?1 ORDER BY sort_order";
  std::vector<std::string> pairs;
  {
    Stmt outer(*c, sql);
    outer.bind(1, int64_t{-2});
    while (outer.step()) {
      // The same text while the first is still stepping: its own statement.
      Stmt inner(*c, sql);
      inner.bind(1, int64_t{-3});
      ASSERT_TRUE(inner.step());
      pairs.push_back(outer.text(0) + "/" + inner.text(0));
    }
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"claude-oauth/claude-oauth", "codex-oauth/claude-oauth"}));
  // Reused with fresh bindings: nothing of the earlier run leaks into the next.
  {
    Stmt again(*c, sql);
    again.bind(1, int64_t{-3});
    ASSERT_TRUE(again.step());
    EXPECT_EQ(again.text(0), "claude-oauth");
    EXPECT_FALSE(again.step());
  }
  exec(*c, "ALTER TABLE model_providers ADD COLUMN probe TEXT NOT NULL DEFAULT ''");
  Stmt after(*c, sql);
  after.bind(1, int64_t{-3});
  ASSERT_TRUE(after.step());
  EXPECT_EQ(after.text(0), "claude-oauth");
}


int count_commit(void* counter) {
  ++*static_cast<std::atomic<int>*>(counter);
  return 0;
}

TEST_F(StoreTest, OneCommitJoinsThisThreadsWritesAndHoldsOtherThreadsUntilItIsOnDisk) {
  auto h = open();
  std::atomic<int> commits{0};
  {
    auto c = h.lock();
    exec(*c, "CREATE TABLE probe (v TEXT NOT NULL)");
    sqlite3_commit_hook(c->db(), count_commit, &commits);
  }
  auto insert = [&](const char* v) { Stmt(*h.lock(), "INSERT INTO probe (v) VALUES (?1)").bind(1, std::string(v)).run(); };
  auto rows = [&](Conn& c) {
    std::string all;
    for (Stmt s(c, "SELECT v FROM probe ORDER BY rowid"); s.step();) all += s.text(0);
    return all;
  };
  std::atomic<bool> reader_done{false};
  std::string reader_saw;
  std::thread reader;
  {
    auto one = h.one_commit();
    insert("a");
    in_transaction(*h.lock(), [&] {
      insert("b");
      insert("c");
    });
    // A failing step takes back its own part only.
    EXPECT_THROW(in_transaction(*h.lock(), [&] {
      insert("x");
      throw AppError::invalid("no");
    }),
                 AppError);
    {
      auto inner = h.one_commit();  // nested: joins the outer one
      insert("d");
    }
    EXPECT_EQ(commits.load(), 0);
    reader = std::thread([&] {
      auto c = h.lock();
      reader_saw = rows(*c);
      reader_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(reader_done.load()) << "another thread got the store before the commit";
    EXPECT_EQ(rows(*h.lock()), "abcd");
  }
  reader.join();
  EXPECT_EQ(commits.load(), 1);
  EXPECT_EQ(reader_saw, "abcd");
  // On disk for another connection, and the store is free again: a plain write commits alone.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_file_.c_str(), &other), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT group_concat(v, '') FROM probe", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))), "abcd");
  sqlite3_finalize(q);
  sqlite3_close(other);
  insert("e");
  EXPECT_EQ(commits.load(), 2);
}

// A step that cannot be stored fails whole, whichever way the store refuses it: SQLite
// rolling the transaction back on its own at a full database (no later statement of the
// step may then commit alone), or a commit that fails. What waited for it hears the reason
// instead, nothing of it is on disk, and the store takes the next write as usual.
TEST_F(StoreTest, AJoinedCommitThatFailsFailsEveryWriteOfItsStep) {
  auto h = open();
  {
    auto c = h.lock();
    exec(*c, "CREATE TABLE probe (v TEXT NOT NULL)");
    exec(*c, "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    exec(*c, "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  }
  auto insert = [&](const std::string& v) { Stmt(*h.lock(), "INSERT INTO probe (v) VALUES (?1)").bind(1, v).run(); };
  auto count = [&] { return query_int(*h.lock(), "SELECT COUNT(*) FROM probe"); };
  struct Case {
    const char* name;
    std::function<void()> refuse;  // inside the step, after its first write
    std::function<void()> lift;
    const char* reason;
  };
  const Case cases[] = {
      {"full database",
       [&] {
         auto c = h.lock();
         const int64_t pages = query_int(*c, "PRAGMA page_count");
         query_int(*c, "PRAGMA max_page_count = " + std::to_string(pages));
         // A row wider than the pages left: SQLite rolls back the whole transaction.
         EXPECT_THROW(Stmt(*c, "INSERT INTO probe (v) VALUES (?1)").bind(1, std::string(64 * 1024, 'x')).run(), AppError);
       },
       [&] { query_int(*h.lock(), "PRAGMA max_page_count = 1073741823"); }, "database or disk is full"},
      {"failed commit", [&] { exec(*h.lock(), "INSERT INTO child (p) VALUES (42)"); },
       [&] { exec(*h.lock(), "DELETE FROM child"); }, "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> heard;
    const int64_t before = count();
    {
      auto one = h.one_commit();
      insert("a");
      h.after_commit([&] { heard.push_back("done a"); }, [&](const std::string& why) { heard.push_back("failed a: " + why); });
      c.refuse();
      if (std::string(c.name) == "full database") {
        // Refused with the step's reason, not committed on its own outside the step.
        try {
          insert("b");
          ADD_FAILURE() << "a write after the loss went through";
        } catch (const AppError& e) {
          EXPECT_EQ(e.text(), c.reason);
        }
        EXPECT_THROW(in_transaction(*h.lock(), [&] { insert("c"); }), AppError);
      }
      h.after_commit([&] { heard.push_back("done d"); }, [&](const std::string& why) { heard.push_back("failed d: " + why); });
      try {
        one.commit();
        ADD_FAILURE() << "the commit succeeded";
      } catch (const AppError& e) {
        EXPECT_EQ(e.text(), c.reason);
      }
    }
    EXPECT_EQ(heard, (std::vector<std::string>{std::string("failed a: ") + c.reason, std::string("failed d: ") + c.reason}));
    c.lift();
    EXPECT_EQ(count(), before);
    insert("e");  // the store goes on: nothing is left open
    EXPECT_EQ(count(), before + 1);
    bool done = false;
    h.after_commit([&] { done = true; });  // outside a joined commit: at once
    EXPECT_TRUE(done);
  }
}

// A commit of in_transaction that fails leaves no transaction open behind it.
TEST_F(StoreTest, AFailedCommitOfATransactionLeavesNothingOpen) {
  auto h = open();
  auto c = h.lock();
  exec(*c, "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  exec(*c, "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  EXPECT_THROW(in_transaction(*c, [&] { exec(*c, "INSERT INTO child (p) VALUES (7)"); }), AppError);
  EXPECT_NE(sqlite3_get_autocommit(c->db()), 0);
  in_transaction(*c, [&] { exec(*c, "INSERT INTO parent (id) VALUES (1)"); });
  EXPECT_EQ(query_int(*c, "SELECT COUNT(*) FROM parent"), 1);
  EXPECT_EQ(query_int(*c, "SELECT COUNT(*) FROM child"), 0);
}

}  // namespace
}  // namespace tw::store
