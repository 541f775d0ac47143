// The board's pass and dispatch on a real store file and a real git repository, with a
// driver that records what it is sent.
#include "features/board/board.h"
#include "support/capture_stderr.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <regex>
#include <set>

#include "dispatch/app.h"
#include "drivers/driver/driver.h"
#include "store/workspaces.h"
#include "support/idle_driver.h"
#include "support/testkit.h"

namespace tw::board::testing {
namespace {

using store::BoardCard;
using store::BoardColumn;
using Json = nlohmann::json;
namespace fs = std::filesystem;

BoardCard card(int64_t id, BoardColumn column, double position, std::vector<int64_t> deps = {}) {
  BoardCard c;
  c.id = id;
  c.column = column;
  c.position = position;
  c.depends_on = std::move(deps);
  return c;
}

std::vector<int64_t> ids(const std::vector<BoardCard>& cards) {
  std::vector<int64_t> out;
  for (const auto& c : cards) out.push_back(c.id);
  return out;
}

TEST(BoardPieces, Selection) {
  using enum BoardColumn;
  // The store's order: column, position, id.
  const std::vector<BoardCard> cards = {card(4, kPending, 1000), card(7, kPending, 1000), card(9, kPending, 3000),
                                        card(2, kReview, 1000),  card(5, kDone, 1000)};
  EXPECT_EQ(ids(select_dispatchable_cards(cards, 2, {})), (std::vector<int64_t>{4, 7}));
  EXPECT_EQ(ids(select_dispatchable_cards(cards, 5, {})), (std::vector<int64_t>{4, 7, 9}));
  EXPECT_EQ(ids(select_dispatchable_cards(cards, 0, {})), (std::vector<int64_t>{}));
  EXPECT_EQ(ids(select_dispatchable_cards(cards, 5, {7})), (std::vector<int64_t>{4, 9}));
  const std::vector<BoardCard> deps = {card(1, kPending, 10, {99}), card(3, kPending, 20, {2}), card(6, kPending, 30, {5}),
                                       card(2, kReview, 1000), card(5, kDone, 1000)};
  // A dependency that is gone counts as met; one in review does not.
  EXPECT_EQ(ids(select_dispatchable_cards(deps, 5, {})), (std::vector<int64_t>{1, 6}));
}

TEST(BoardPieces, TextsAndNames) {
  EXPECT_EQ(append_supplementary_comments("D", {"a", "b"}, true), "D\n\n## 补充评论\na\n---\nb");
  EXPECT_EQ(append_supplementary_comments("D", {}, true), "D");
  EXPECT_EQ(append_supplementary_comments("D", {"c"}, false), "c");
  EXPECT_EQ(append_supplementary_comments("D", {"c", "d"}, false), "c\n---\nd");
  EXPECT_EQ(append_supplementary_comments("D", {}, false), "D");
  EXPECT_EQ(card_cli_dir_name(store::CliKind::kClaude), ".claude");
  EXPECT_EQ(card_cli_dir_name(store::CliKind::kCodex), ".codex");
  EXPECT_EQ(card_cli_dir_name(store::CliKind::kDsh), ".dsh");
  const std::string a = new_card_worktree_name(), b = new_card_worktree_name();
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("wt-[0-9a-f]{8}"))) << a;
}

// Names taken across many clock ticks, as a burst of dispatched cards takes them: the clock
// and the counter alone repeat a name at a tick, and two cards would share one branch.
TEST(BoardPieces, WorktreeNamesNeverRepeat) {
  std::set<std::string> names;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  size_t calls = 0;
  while (std::chrono::steady_clock::now() < until || calls < 20000) {
    const std::string name = new_card_worktree_name();
    ASSERT_TRUE(names.insert(name).second) << name << " after " << calls << " names";
    ++calls;
  }
}

// Records every turn; fails the ones asked to.
class RecordingDriver : public driver::testing::IdleDriver {
 public:
  boost::asio::awaitable<void> send_turn(dispatch::App&, state::AppState& st, driver::TaskRef task,
                                         const std::vector<session::MessagePart>& parts,
                                         const std::vector<session::DisplaySegment>&,
                                         std::optional<uint32_t>) override {
    std::lock_guard lock(mu);
    if (fail) throw AppError::invalid("no agent here");
    sent.emplace_back(task.task_id, session::serialize_message_parts(parts));
    auto c = st.db->lock();
    store::set_task_status(*c, task.task_id, store::TaskStatus::kRunning);
    co_return;
  }
  std::mutex mu;
  bool fail = false;
  std::vector<std::pair<int64_t, std::string>> sent;
};

class BoardPass : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    testkit::init_repo(repo_);
    st_ = testkit::open_state(dir_.path() / "data");
    runner_.app().manage(st_);
    driver::registry(runner_.app()).add(store::CliKind::kCodex, driver_);
    driver::registry(runner_.app()).add(store::CliKind::kClaude, driver_);
    install(runner_.app());
    auto c = st_->db->lock();
    ws_ = store::upsert_workspace(*c, "repo", repo_.string(), true).id;
  }
  int64_t add_card(const std::string& title, BoardColumn column, store::CliKind kind = store::CliKind::kClaude,
                   bool worktree = false) {
    store::UpsertBoardCardInput in;
    in.title = title;
    in.description = "do " + title;
    in.column = column;
    in.workspace_id = ws_;
    in.cli_kind = kind;
    in.use_worktree = worktree;
    auto c = st_->db->lock();
    return store::insert_board_card(*c, in).id;
  }
  BoardCard get(int64_t id) {
    auto c = st_->db->lock();
    return store::get_board_card(*c, id);
  }
  void pass() { boost::asio::co_spawn(runner_.io(), board_pass(runner_.app()), boost::asio::use_future).get(); }
  // Waits until no card is being dispatched.
  bool settled() {
    auto set = runner_.app().try_state<DispatchingCards>();
    return testkit::eventually([&] { return set->snapshot().empty(); }, std::chrono::seconds(20));
  }

  testkit::TempDir dir_{"tw-board"};
  fs::path repo_;
  testkit::RecordingSink sink_;
  testkit::CommandRunner runner_{sink_};
  std::shared_ptr<state::AppState> st_;
  std::shared_ptr<RecordingDriver> driver_ = std::make_shared<RecordingDriver>();
  int64_t ws_ = 0;
};

TEST_F(BoardPass, APendingCardBecomesATaskInANewWorktreeAndFollowsIt) {
  const int64_t id = add_card("feature", BoardColumn::kPending, store::CliKind::kCodex, true);
  {
    auto c = st_->db->lock();
    store::add_board_comment(*c, id, "a");
    store::add_board_comment(*c, id, "b");
  }
  pass();
  ASSERT_TRUE(settled());
  BoardCard after = get(id);
  EXPECT_EQ(after.column, BoardColumn::kInProgress);
  EXPECT_EQ(after.last_error, std::nullopt);
  EXPECT_EQ(after.queued_comments, 0);
  ASSERT_TRUE(after.task_id);
  ASSERT_EQ(driver_->sent.size(), 1u);
  EXPECT_EQ(driver_->sent[0].first, *after.task_id);
  EXPECT_EQ(driver_->sent[0].second, Json::array({{{"kind", "text"}, {"text", "do feature\n\n## 补充评论\na\n---\nb"}}}).dump());
  // The worktree: <workspace>/.codex/worktrees/wt-xxxxxxxx on a branch of that name.
  ASSERT_TRUE(after.task_worktree_path);
  const std::string wt = *after.task_worktree_path;
  EXPECT_TRUE(std::regex_match(wt, std::regex(std::regex_replace(repo_.string(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                                               "/\\.codex/worktrees/wt-[0-9a-f]{8}")))
      << wt;
  EXPECT_TRUE(fs::exists(fs::path(wt) / "a.txt"));
  EXPECT_EQ(testkit::git(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), fs::path(wt).filename().string() + "\n");
  {
    auto c = st_->db->lock();
    auto task = store::get_task(*c, *after.task_id);
    EXPECT_EQ(task.cli_kind, store::CliKind::kCodex);
    EXPECT_EQ(task.title, "feature");
    // Board tasks stay out of the workspace's task list.
    EXPECT_TRUE(store::list_tasks(*c, ws_).empty());
  }
  // While the task runs the card stays; a question moves it to review, the answer back.
  pass();
  EXPECT_EQ(get(id).column, BoardColumn::kInProgress);
  auto hooks = runner_.app().try_state<BoardHooks>();
  std::atomic<bool> waiting{true};
  hooks->task_has_pending_interaction = [&](int64_t, std::optional<store::CliKind>) { return waiting.load(); };
  pass();
  EXPECT_EQ(get(id).column, BoardColumn::kReview);
  waiting = false;
  pass();
  EXPECT_EQ(get(id).column, BoardColumn::kInProgress);
  // The turn ends: review.
  {
    auto c = st_->db->lock();
    store::set_task_status(*c, *after.task_id, store::TaskStatus::kSuccess);
  }
  pass();
  EXPECT_EQ(get(id).column, BoardColumn::kReview);
  EXPECT_EQ(get(id).position, after.position);
  bool announced = false;
  for (const auto& e : sink_.snapshot()) announced |= e.name == "git/changed";
  EXPECT_TRUE(announced);
}

TEST_F(BoardPass, ReDispatchFailuresAndTheLimit) {
  const int64_t id = add_card("x", BoardColumn::kPending);
  pass();
  ASSERT_TRUE(settled());
  const int64_t task = *get(id).task_id;
  {
    auto c = st_->db->lock();
    store::set_task_status(*c, task, store::TaskStatus::kSuccess);
    store::set_board_card_column(*c, id, BoardColumn::kPending, 1000);
    store::add_board_comment(*c, id, "c");
  }
  pass();
  ASSERT_TRUE(settled());
  ASSERT_EQ(driver_->sent.size(), 2u);
  EXPECT_EQ(driver_->sent[1], std::make_pair(task, Json::array({{{"kind", "text"}, {"text", "c"}}}).dump()));

  // A failing send: the card goes to review with the error; the task stays bound.
  {
    auto c = st_->db->lock();
    store::set_task_status(*c, task, store::TaskStatus::kSuccess);
    store::set_board_card_column(*c, id, BoardColumn::kPending, 1000);
  }
  driver_->fail = true;
  ::tw::testing::capture_stderr();
  pass();
  ASSERT_TRUE(settled());
  const std::string err = ::tw::testing::captured_stderr();
  EXPECT_EQ(get(id).column, BoardColumn::kReview);
  EXPECT_EQ(get(id).last_error, "invalid input: no agent here");
  EXPECT_EQ(get(id).task_id, task);
  EXPECT_NE(err.find("[board] dispatch card " + std::to_string(id) + " failed: invalid input: no agent here"),
            std::string::npos);
  driver_->fail = false;

  // Limit 2: one card in progress and one being dispatched leave no room.
  const int64_t running = add_card("r", BoardColumn::kInProgress);
  const int64_t waiting = add_card("w", BoardColumn::kPending);
  {
    auto c = st_->db->lock();
    const int64_t t = store::insert_task(*c, ws_, "t", store::Model::kOpus, store::Effort::kHigh,
                                         store::PermissionMode::kDefault, store::CliKind::kClaude, std::nullopt,
                                         std::nullopt)
                          .id;
    store::set_task_status(*c, t, store::TaskStatus::kRunning);
    store::set_board_card_task(*c, running, t);
  }
  auto set = runner_.app().try_state<DispatchingCards>();
  set->insert(4242);
  pass();
  EXPECT_EQ(get(waiting).column, BoardColumn::kPending);
  EXPECT_EQ(get(running).column, BoardColumn::kInProgress);
  set->erase(4242);
  pass();
  ASSERT_TRUE(settled());
  EXPECT_EQ(get(waiting).column, BoardColumn::kInProgress);
}

TEST_F(BoardPass, ACardWhoseTaskWentDoesNotStayInProgress) {
  const int64_t id = add_card("gone", BoardColumn::kPending);
  pass();
  ASSERT_TRUE(settled());
  const int64_t task = *get(id).task_id;
  {
    auto c = st_->db->lock();
    store::delete_task(*c, task);
  }
  EXPECT_EQ(get(id).task_id, std::nullopt);
  EXPECT_EQ(get(id).column, BoardColumn::kInProgress);
  sink_.clear();
  pass();
  EXPECT_EQ(get(id).column, BoardColumn::kReview);
  bool changed = false;
  for (const auto& e : sink_.snapshot()) changed |= e.name == "board/changed" && e.payload["cardId"].is_null();
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace tw::board::testing
