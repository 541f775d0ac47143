// The kanban board's half of the background loop: moving cards after their tasks, picking
// the cards to dispatch within the concurrency limit, and the dispatch of one card to its
// task (made on the first dispatch, in a worktree of its own when the card asks). The
// set of cards being dispatched lives as managed state that install() creates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "dispatch/state.h"
#include "store/board.h"

namespace tw::board {

// "board/changed" {"cardId": id or null}; a failure to emit is ignored.
void emit_board_changed(EventSink& events, std::optional<int64_t> card_id);

// At most `limit` pending cards whose id is not being dispatched and whose every
// dependency is done or gone, by position (equal positions keep the list's order).
std::vector<store::BoardCard> select_dispatchable_cards(const std::vector<store::BoardCard>& cards, int64_t limit,
                                                        const std::set<int64_t>& dispatching);

// The text sent for a card: on the first dispatch the description, then the queued
// comments under "## 补充评论"; afterwards the queued comments alone, or the description
// again when there are none.
std::string append_supplementary_comments(std::string_view base, const std::vector<std::string>& bodies,
                                          bool include_base);
// ".claude", ".codex", …: the family's folder in a workspace, where card worktrees live.
std::string card_cli_dir_name(store::CliKind kind);
// "wt-" and eight hex digits: the low 32 bits of the time in ms xor a process-wide counter.
std::string new_card_worktree_name();

// The cards being dispatched; an id is in it from the pick until its dispatch ends.
class DispatchingCards {
 public:
  bool insert(int64_t id);
  void erase(int64_t id);
  std::set<int64_t> snapshot();

 private:
  std::mutex mu_;
  std::set<int64_t> ids_;
};

// Takes its id out of the set however the dispatch ends.
class DispatchGuard {
 public:
  DispatchGuard(std::shared_ptr<DispatchingCards> set, int64_t id) : set_(std::move(set)), id_(id) {}
  DispatchGuard(DispatchGuard&& o) noexcept : set_(std::move(o.set_)), id_(o.id_) {}
  DispatchGuard(const DispatchGuard&) = delete;
  DispatchGuard& operator=(const DispatchGuard&) = delete;
  ~DispatchGuard() {
    if (set_) set_->erase(id_);
  }

 private:
  std::shared_ptr<DispatchingCards> set_;
  int64_t id_;
};

// What set-up lends the board. Empty: no task ever waits.
struct BoardHooks {
  // The task waits for a permission answer or a question answer: its drivers' answer, the
  // one a paired device's snapshot reads too. The family is the task's when the caller has
  // read its row already; without it the hook reads the row.
  std::function<bool(int64_t task_id, std::optional<store::CliKind> family)> task_has_pending_interaction;
};

// Whether the task waits for a permission or question answer (false without the hooks).
bool task_waits_for_user(dispatch::App& app, int64_t task_id, std::optional<store::CliKind> family = std::nullopt);

// The new task of a card that has none: in the card's workspace with its configuration (or
// the default one) and family, bound both ways, in a new worktree and branch when asked.
int64_t ensure_card_task(dispatch::App& app, store::StoreHandle& db, const store::BoardCard& card);

// One dispatch: the text of the listed card and its queued comments to its task, then the
// card in progress, or in review with the error.
boost::asio::awaitable<void> dispatch_board_card(dispatch::App& app, store::BoardCard card, DispatchGuard guard);

// The loop's board pass: cards follow their tasks, then eligible cards are dispatched.
boost::asio::awaitable<void> board_pass(dispatch::App& app);

// The column rule of the window's moves: within a column always; planning → pending or
// done, pending → planning or done, review → pending or done, done → pending; never into or
// out of in_progress (the dispatcher's), never into review.
bool allowed_column_move(store::BoardColumn from, store::BoardColumn to);

// Registers the thirteen board commands.
void register_commands(dispatch::Dispatcher& d);

// The set of cards being dispatched and the default hooks, once.
void install(dispatch::App& app);

}  // namespace tw::board
