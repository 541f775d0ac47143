// The board's pass of the background loop: reconciliation of the cards with their tasks,
// then the dispatch of eligible cards within the concurrency limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "features/board/board.h"
#include "store/tasks.h"

namespace tw::board {

namespace asio = boost::asio;
using store::BoardCard;
using store::BoardColumn;

bool task_waits_for_user(dispatch::App& app, int64_t task_id, std::optional<store::CliKind> family) {
  auto hooks = app.try_state<BoardHooks>();
  return hooks && hooks->task_has_pending_interaction && hooks->task_has_pending_interaction(task_id, family);
}

namespace {

// Where a card should go now that its task is as it is; none: it stays.
std::optional<BoardColumn> move_for(dispatch::App& app, store::StoreHandle& db, const BoardCard& card) {
  const bool watched = card.column == BoardColumn::kInProgress || card.column == BoardColumn::kReview;
  if (!watched) return std::nullopt;
  // A card whose task was deleted would stay in progress for good, counting against the
  // limit, and no command may move it: it goes to review like a finished one.
  if (!card.task_id) return card.column == BoardColumn::kInProgress ? std::optional(BoardColumn::kReview) : std::nullopt;
  std::optional<store::TaskStatus> status;
  store::CliKind family{};
  try {
    auto c = db.lock();
    auto task = store::get_task(*c, *card.task_id);
    status = task.status;
    family = task.cli_kind;
  } catch (const std::exception& e) {
    log_line("[board]",
             "task " + std::to_string(*card.task_id) + " unreadable, its card counts as not running: " + e.what());
  }
  const bool running = status == store::TaskStatus::kRunning;
  const bool busy = running && !task_waits_for_user(app, *card.task_id, family);
  if (card.column == BoardColumn::kInProgress && !busy) return BoardColumn::kReview;
  if (card.column == BoardColumn::kReview && busy) return BoardColumn::kInProgress;
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> board_pass(dispatch::App& app) {
  auto st = app.try_state<state::AppState>();
  auto dispatching = app.try_state<DispatchingCards>();
  if (!st || !dispatching) co_return;
  store::StoreHandle& db = *st->db;
  std::vector<BoardCard> cards;
  try {
    auto c = db.lock();
    cards = store::list_board_cards(*c);
  } catch (const std::exception&) {
    co_return;
  }
  if (cards.empty()) co_return;

  std::vector<std::pair<int64_t, BoardColumn>> moves;
  for (const auto& card : cards) {
    if (auto to = move_for(app, db, card)) moves.emplace_back(card.id, *to);
  }
  if (!moves.empty()) {
    bool moved = false;
    {
      auto c = db.lock();
      for (const auto& [id, to] : moves) {
        try {
          store::set_board_card_column(*c, id, to, store::get_board_card(*c, id).position);
          moved = true;
        } catch (const std::exception& e) {
          // The next pass finds the card where it was and tries again.
          log_line("[board]", "card " + std::to_string(id) + " not moved: " + e.what());
        }
      }
    }
    // Only what is on disk is announced.
    if (moved) emit_board_changed(app.events(), std::nullopt);
  }

  int64_t max = store::kBoardDefaultMaxConcurrent;
  try {
    auto c = db.lock();
    cards = store::list_board_cards(*c);
    max = store::get_board_max_concurrent(*c);
  } catch (const std::exception&) {
    cards.clear();
  }
  const std::set<int64_t> busy = dispatching->snapshot();
  const int64_t running = std::count_if(cards.begin(), cards.end(), [](const BoardCard& c) {
    return c.column == BoardColumn::kInProgress;
  });
  const int64_t limit = std::max<int64_t>(0, max - running - static_cast<int64_t>(busy.size()));
  for (auto& card : select_dispatchable_cards(cards, limit, busy)) {
    if (!dispatching->insert(card.id)) continue;
    DispatchGuard guard(dispatching, card.id);
    asio::co_spawn(app.io(), dispatch_board_card(app, std::move(card), std::move(guard)), asio::detached);
  }
}

void install(dispatch::App& app) {
  app.manage(std::make_shared<DispatchingCards>());
  app.manage(std::make_shared<BoardHooks>());
}

}  // namespace tw::board
