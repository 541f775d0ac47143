#include "store/board.h"

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/tasks.h"
#include "store/test_support.h"
#include "store/workspaces.h"

namespace tw::store::testing {
namespace {

class Board : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(open());
    auto c = store_->lock();
    ws_ = upsert_workspace(*c, "w", "/w", false).id;
  }
  UpsertBoardCardInput input(const std::string& title, BoardColumn column = BoardColumn::kPending) {
    UpsertBoardCardInput in;
    in.title = title;
    in.description = "d " + title;
    in.column = column;
    in.workspace_id = ws_;
    return in;
  }
  int64_t card(const std::string& title, BoardColumn column = BoardColumn::kPending) {
    auto c = store_->lock();
    return insert_board_card(*c, input(title, column)).id;
  }
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const AppError& e) {
      return e.what();
    }
    return "";
  }
  std::optional<StoreHandle> store_;
  int64_t ws_ = 0;
};

TEST_F(Board, PositionsRecordsAndOrder) {
  const int64_t a = card("a"), b = card("b");
  auto c = store_->lock();
  EXPECT_EQ(get_board_card(*c, a).position, 1000);
  EXPECT_EQ(get_board_card(*c, b).position, 2000);
  set_board_card_column(*c, a, BoardColumn::kPending, 2500);
  const int64_t third = insert_board_card(*c, input("c")).id;
  EXPECT_EQ(get_board_card(*c, third).position, 3500);
  const int64_t planning = insert_board_card(*c, input("p", BoardColumn::kPlanning)).id;
  EXPECT_EQ(get_board_card(*c, planning).position, 1000);

  // An update keeps the column and position whatever the input says.
  auto in = input("b2", BoardColumn::kDone);
  in.tags = {"x", "y"};
  in.priority = CardPriority::kHigh;
  update_board_card(*c, b, in);
  auto got = get_board_card(*c, b);
  EXPECT_EQ(got.column, BoardColumn::kPending);
  EXPECT_EQ(got.position, 2000);
  EXPECT_EQ(got.title, "b2");
  auto j = board_card_to_json(got);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "description", "column", "position", "priority", "dueDate",
                                            "tags", "workspaceId", "useWorktree", "cliKind", "cliConfig", "taskId",
                                            "lastError", "dependsOn", "queuedComments", "taskWorktreePath", "createdAt",
                                            "updatedAt"}));
  EXPECT_EQ(j["tags"], nlohmann::ordered_json({"x", "y"}));
  EXPECT_EQ(j["priority"], "high");
  EXPECT_EQ(j["cliConfig"], nullptr);

  // Damaged stored values read as their defaults; an unknown column sorts after done.
  Stmt(*c, "UPDATE board_cards SET tags = 'nope', cli_config = '{\"x\":1}', column_name = 'later' WHERE id = ?1")
      .bind(1, third)
      .run();
  auto damaged = get_board_card(*c, third);
  EXPECT_TRUE(damaged.tags.empty());
  EXPECT_FALSE(damaged.cli_config);
  EXPECT_EQ(damaged.column, BoardColumn::kPlanning);
  set_board_card_column(*c, b, BoardColumn::kDone, 1);
  std::vector<int64_t> order;
  for (const auto& x : list_board_cards(*c)) order.push_back(x.id);
  EXPECT_EQ(order, (std::vector<int64_t>{planning, a, b, third}));
  try {
    get_board_card(*c, 999);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "not found: board_card 999");
  }
}

TEST_F(Board, DependenciesAndTheirRefusals) {
  const int64_t one = card("1"), two = card("2"), three = card("3");
  auto c = store_->lock();
  EXPECT_EQ(error_of([&] { add_board_card_dependency(*c, one, one); }), "io error: 不能依赖自身");
  add_board_card_dependency(*c, one, two);
  EXPECT_EQ(error_of([&] { add_board_card_dependency(*c, one, two); }), "io error: 依赖已存在");
  add_board_card_dependency(*c, two, three);
  EXPECT_EQ(error_of([&] { add_board_card_dependency(*c, three, one); }), "io error: 依赖会形成环");
  add_board_card_dependency(*c, one, three);
  EXPECT_EQ(get_board_card(*c, one).depends_on, (std::vector<int64_t>{two, three}));
  EXPECT_NE(error_of([&] { add_board_card_dependency(*c, one, 4242); }), "");
  EXPECT_EQ(get_board_card(*c, one).depends_on, (std::vector<int64_t>{two, three}));
  // Deleting a prerequisite takes the rows that name it; a missing id is no failure.
  EXPECT_EQ(delete_board_card(*c, three), std::nullopt);
  EXPECT_EQ(get_board_card(*c, one).depends_on, (std::vector<int64_t>{two}));
  EXPECT_EQ(delete_board_card(*c, 4242), std::nullopt);
  remove_board_card_dependency(*c, one, two);
  remove_board_card_dependency(*c, one, two);
  EXPECT_TRUE(get_board_card(*c, one).depends_on.empty());
}

TEST_F(Board, CommentsSearchAndTheLimit) {
  const int64_t a = card("Deploy 50% rollout");
  const int64_t b = card("500 servers");
  const int64_t d = card("axb");
  auto c = store_->lock();
  auto first = add_board_comment(*c, a, "see C:\\work\\a_b");
  add_board_comment(*c, a, "C:\\work twice");
  add_board_comment(*c, b, "plain");
  EXPECT_EQ(get_board_card(*c, a).queued_comments, 2);
  auto undelivered = list_undelivered_board_comments(*c, a);
  ASSERT_EQ(undelivered.size(), 2u);
  EXPECT_EQ(undelivered[0], std::make_pair(first.id, std::string("see C:\\work\\a_b")));
  mark_board_comments_delivered(*c, {});
  mark_board_comments_delivered(*c, {undelivered[0].first, undelivered[1].first});
  auto comments = list_board_comments(*c, a);
  ASSERT_EQ(comments.size(), 2u);
  ASSERT_TRUE(comments[0].delivered_at && comments[1].delivered_at);
  EXPECT_EQ(*comments[0].delivered_at, *comments[1].delivered_at);
  EXPECT_EQ(get_board_card(*c, a).queued_comments, 0);
  // A comment for a missing card is refused and leaves nothing.
  EXPECT_NE(error_of([&] { add_board_comment(*c, 4242, "x"); }), "");

  struct Case {
    const char* query;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"50%", {a}},       {"a_b", {a}}, {"C:\\work", {a}}, {"DEPLOY", {a}},
      {"500", {b}},       {"_", {a}},   {"%", {a}},        {"", {a, b, d}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto got = search_board_cards(*c, k.query);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, k.want);
  }

  struct Limit {
    std::optional<std::string> stored;
    int64_t want;
  };
  for (const auto& l : std::vector<Limit>{{std::nullopt, 2}, {"0", 2}, {"-3", 2}, {"many", 2}, {" 4", 2}, {"12", 12}, {"1", 1}}) {
    SCOPED_TRACE(l.stored.value_or("(none)"));
    Stmt(*c, "DELETE FROM app_settings WHERE key = 'board_max_concurrent'").run();
    if (l.stored) set_board_setting(*c, kBoardMaxConcurrentKey, *l.stored);
    EXPECT_EQ(get_board_max_concurrent(*c), l.want);
  }
}

TEST_F(Board, InputsAndRecovery) {
  auto read = [&](const std::string& text) -> std::string {
    try {
      auto in = read_upsert_board_card_input(nlohmann::json::parse(text));
      return std::string(to_wire(in.column)) + "/" + std::string(to_wire(in.cli_kind));
    } catch (const json::Error& e) {
      return e.message();
    }
  };
  const std::string base = R"("title":"t","description":"","priority":"low","tags":[],"workspaceId":1,"useWorktree":false,"cliKind":"codex")";
  EXPECT_EQ(read("{" + base + R"(,"column":"review","extra":1})"), "review/codex");
  EXPECT_EQ(read("{" + base + "}"), "missing field `column`");
  EXPECT_EQ(read("{" + base + R"(,"column":"later"})"),
            "unknown variant `later`, expected one of `planning`, `pending`, `in_progress`, `review`, `done`");
  EXPECT_EQ(read(R"({"title":"t","column":"done"})"), "missing field `description`");

  const int64_t a = card("a", BoardColumn::kInProgress), b = card("b", BoardColumn::kInProgress);
  const int64_t p = card("p");
  auto c = store_->lock();
  recover_in_progress_board_cards(*c);
  EXPECT_EQ(get_board_card(*c, a).column, BoardColumn::kReview);
  EXPECT_EQ(get_board_card(*c, a).position, 1000);
  EXPECT_EQ(get_board_card(*c, b).column, BoardColumn::kReview);
  EXPECT_EQ(get_board_card(*c, b).position, 2000);
  EXPECT_EQ(get_board_card(*c, p).column, BoardColumn::kPending);
}

// Both listings keep the order SQL gives the card table (column, position, id), over ties,
// whole and fractional positions stored as integers or reals, and names the board does
// not know (which sort with done) mixed into one column's positions.
TEST_F(Board, TheListingsKeepTheCardOrder) {
  auto c = store_->lock();
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"done", "5"},      {"later", "1"},   {"review", "2.5"},     {"pending", "2"},   {"planning", "3"},
      {"pending", "2.0"}, {"done", "1"},    {"in_progress", "-1"}, {"zzz", "0.5"},     {"planning", "3"},
      {"pending", "1e300"}, {"review", "-1e-9"}, {"", "7"},         {"pending", "2"},   {"Planning", "0"}};
  for (const auto& [column, position] : rows) {
    const int64_t id = insert_board_card(*c, input("x")).id;
    Stmt(*c, "UPDATE board_cards SET column_name = ?2, position = " + std::string(position) + " WHERE id = ?1")
        .bind(1, id)
        .bind(2, column)
        .run();
  }
  std::vector<int64_t> expected;
  Stmt st(*c,
          "SELECT id FROM board_cards ORDER BY CASE column_name WHEN 'planning' THEN 0 WHEN 'pending' THEN 1 WHEN "
          "'in_progress' THEN 2 WHEN 'review' THEN 3 ELSE 4 END, position ASC, id ASC");
  while (st.step()) expected.push_back(st.int64(0));
  ASSERT_EQ(expected.size(), rows.size());
  std::vector<int64_t> records, text;
  for (const auto& x : list_board_cards(*c)) records.push_back(x.id);
  for (const auto& x : nlohmann::json::parse(list_board_cards_json(*c))) text.push_back(x["id"].get<int64_t>());
  EXPECT_EQ(records, expected);
  EXPECT_EQ(text, expected);
}

// The listing's text is written straight from the rows: it must be what the records' JSON
// is, byte for byte, over the values that are written differently (fractions and huge
// positions, escapes, Chinese, damaged stored values, every link).
TEST_F(Board, AStoreWithoutTheWaitingCommentIndexGetsItAndListsTheSame) {
  const int64_t a = card("a"), b = card("b", BoardColumn::kReview), none = card("none");
  (void)none;
  std::string before;
  std::vector<int64_t> counts_before;
  {
    auto c = store_->lock();
    for (int k = 0; k < 5; ++k) add_board_comment(*c, a, "a" + std::to_string(k));
    const int64_t sent = add_board_comment(*c, b, "sent").id;
    add_board_comment(*c, b, "waits");
    mark_board_comments_delivered(*c, {sent});
    // An older version's file: without the index, and without the steps' mark.
    Stmt(*c, "DROP INDEX idx_board_card_comments_queued").run();
    exec(*c, "PRAGMA user_version = 0");
    before = list_board_cards_json(*c);
    for (const auto& x : list_board_cards(*c)) counts_before.push_back(x.queued_comments);
  }
  EXPECT_EQ(counts_before, (std::vector<int64_t>{5, 0, 1}));
  store_.reset();
  // An older file opens as it is and takes the index on the way.
  store_.emplace(open());
  auto c = store_->lock();
  EXPECT_EQ(rows(*c, "SELECT sql FROM sqlite_master WHERE name = 'idx_board_card_comments_queued'").size(), 1u);
  auto plan = rows(*c, "EXPLAIN QUERY PLAN SELECT card_id FROM board_card_comments WHERE delivered_at IS NULL");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0].find("USING INDEX idx_board_card_comments_queued"), std::string::npos) << plan[0];
  EXPECT_EQ(list_board_cards_json(*c), before);
  // The index follows comments as they come and go.
  add_board_comment(*c, b, "later");
  mark_board_comments_delivered(*c, {list_undelivered_board_comments(*c, a)[0].first});
  std::vector<int64_t> counts;
  for (const auto& x : list_board_cards(*c)) counts.push_back(x.queued_comments);
  EXPECT_EQ(counts, (std::vector<int64_t>{4, 0, 2}));
  EXPECT_EQ(get_board_card(*c, b).queued_comments, 2);
}

TEST_F(Board, TheListingTextIsTheRecordsJson) {
  const int64_t plain = card("plain"), linked = card("链接 \"quoted\"\n\ttab\x01", BoardColumn::kReview);
  const int64_t odd = card("odd", BoardColumn::kDone);
  auto c = store_->lock();
  auto in = input("with config");
  in.tags = {"标签", "a\"b", "\\"};
  in.due_date = "2024-06-01";
  NewTaskConfig config;
  config.codex_model = "gpt \"5\"";
  config.qoder_context_window = 200000;
  in.cli_config = config;
  const int64_t configured = insert_board_card(*c, in).id;
  Task t = insert_task(*c, ws_, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault, CliKind::kCodex,
                       std::nullopt, std::nullopt);
  set_task_worktree(*c, t.id, "/w/.codex/worktrees/wt-0123abcd", "tw/x");
  set_board_card_task(*c, linked, t.id);
  Task bare = insert_task(*c, ws_, "bare", Model::kOpus, Effort::kHigh, PermissionMode::kDefault, CliKind::kClaude,
                          std::nullopt, std::nullopt);
  set_board_card_task(*c, configured, bare.id);
  set_board_card_last_error(*c, linked, "失败: \"x\"");
  add_board_card_dependency(*c, linked, plain);
  add_board_card_dependency(*c, linked, odd);
  add_board_comment(*c, linked, "one");
  const int64_t delivered = add_board_comment(*c, linked, "two").id;
  add_board_comment(*c, plain, "three");
  mark_board_comments_delivered(*c, {delivered});
  Stmt(*c, "UPDATE board_cards SET tags = '[1]', cli_config = 'nope', column_name = 'later' WHERE id = ?1")
      .bind(1, odd)
      .run();
  auto expect_records = [&] {
    auto records = nlohmann::ordered_json::array();
    for (const auto& x : list_board_cards(*c)) records.push_back(board_card_to_json(x));
    EXPECT_EQ(list_board_cards_json(*c), records.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  for (double position : {2500.5, 1e-7, 1e20, -3.0, 0.1, 123456789012345.0}) {
    SCOPED_TRACE(position);
    set_board_card_column(*c, plain, BoardColumn::kPending, position);
    expect_records();
  }
  for (const char* tags : {"[]", "[\"x\",\"y\"]", "[\"\"]", "[\"a\",]", "[ \"a\"]", "[\"a\"", "[\"a\"\"b\"]", "[\"\\u0041\"]",
                           "[\"\\u00e9\"]", "x"}) {
    SCOPED_TRACE(tags);
    Stmt(*c, "UPDATE board_cards SET tags = ?2 WHERE id = ?1").bind(1, plain).bind(2, tags).run();
    expect_records();
  }

  // The tail writes into each card, given that card's task.
  auto text = list_board_cards_json(*c, [&](std::string& out, std::optional<int64_t> task) {
    out.append(",\"extra\":");
    out.append(task ? std::to_string(*task) : "null");
  });
  auto parsed = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(parsed.size(), 4u);
  for (size_t k = 0; k < parsed.size(); ++k) EXPECT_EQ(parsed[k]["extra"], parsed[k]["taskId"]);
  // In pieces of whole cards, the same text.
  std::string joined;
  std::vector<size_t> sizes;
  const std::string rest = list_board_cards_json(*c, {}, 300, [&](std::string piece) {
    sizes.push_back(piece.size());
    joined += piece;
  });
  EXPECT_EQ(joined + rest, list_board_cards_json(*c));
  EXPECT_EQ(sizes.size(), 4u);
  for (size_t size : sizes) EXPECT_GE(size, 300u);
  EXPECT_EQ(rest, "]");

  auto ids = board_card_task_ids(*c);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{t.id, bare.id}));
}

}  // namespace
}  // namespace tw::store::testing
