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

}  // namespace
}  // namespace tw::store
