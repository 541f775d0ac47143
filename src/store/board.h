// The kanban board's tables: cards, their comments and dependencies, the concurrency
// setting, and the records the window and the board's loop see. Records are returned by
// value, owned by the caller. Every operation of several statements runs in one
// transaction, so a failure leaves nothing of it behind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/connection.h"
#include "store/enums.h"
#include "store/new_task_config.h"

namespace tw::store {

enum class BoardColumn { kPlanning, kPending, kInProgress, kReview, kDone };
enum class CardPriority { kHigh, kMedium, kLow };

template <>
struct WireNames<BoardColumn> {
  static constexpr std::string_view names[] = {"planning", "pending", "in_progress", "review", "done"};
};
template <>
struct WireNames<CardPriority> {
  static constexpr std::string_view names[] = {"high", "medium", "low"};
};

struct BoardCard {
  int64_t id = 0;
  std::string title;
  std::string description;
  BoardColumn column = BoardColumn::kPlanning;
  double position = 0;
  CardPriority priority = CardPriority::kMedium;
  std::optional<std::string> due_date;
  std::vector<std::string> tags;
  int64_t workspace_id = 0;
  bool use_worktree = false;
  CliKind cli_kind = CliKind::kClaude;
  std::optional<NewTaskConfig> cli_config;
  std::optional<int64_t> task_id;
  std::optional<std::string> last_error;
  std::vector<int64_t> depends_on;  // oldest dependency first
  int64_t queued_comments = 0;
  std::optional<std::string> task_worktree_path;
  std::string created_at, updated_at;
};
// Every key always present, in the record's order (cliConfig in its own snake-case form).
nlohmann::ordered_json board_card_to_json(const BoardCard& c);

struct BoardCardComment {
  int64_t id = 0;
  int64_t card_id = 0;
  std::string body;
  std::string created_at;
  std::optional<std::string> delivered_at;
};
nlohmann::ordered_json board_comment_to_json(const BoardCardComment& c);

// What the window sends to create or change a card.
struct UpsertBoardCardInput {
  std::string title;
  std::string description;
  BoardColumn column = BoardColumn::kPlanning;
  CardPriority priority = CardPriority::kMedium;
  std::optional<std::string> due_date;
  std::vector<std::string> tags;
  int64_t workspace_id = 0;
  bool use_worktree = false;
  CliKind cli_kind = CliKind::kClaude;
  std::optional<NewTaskConfig> cli_config;
};
// Strict: missing and repeated fields and unknown enum names refused with the serde-style
// text (json::Error); unknown keys ignored.
UpsertBoardCardInput read_upsert_board_card_input(const nlohmann::json& value);
BoardColumn read_board_column(const nlohmann::json& value);

inline constexpr std::string_view kBoardMaxConcurrentKey = "board_max_concurrent";
inline constexpr int64_t kBoardDefaultMaxConcurrent = 2;

std::vector<BoardCard> list_board_cards(Conn& c);  // by column, then position, then id
// The same listing as the JSON array of board_card_to_json, byte for byte, written straight
// from the rows; `tail` may append members to each card before its closing brace (it is
// given the card's task id, card by card in the table's order, not the listing's). With `piece`, whenever at least `piece_size` bytes of whole
// cards are written they go to it; what is left (at least the closing bracket) is returned.
std::string list_board_cards_json(Conn& c, const std::function<void(std::string&, std::optional<int64_t>)>& tail = {},
                                  size_t piece_size = 0, const std::function<void(std::string)>& piece = {});
std::vector<int64_t> board_card_task_ids(Conn& c);  // the tasks of the cards that have one
BoardCard get_board_card(Conn& c, int64_t id);      // NotFound "board_card {id}"
BoardCard insert_board_card(Conn& c, const UpsertBoardCardInput& in);  // last in its column
// Every field but the column (the card keeps its column and position).
void update_board_card(Conn& c, int64_t id, const UpsertBoardCardInput& in);
void set_board_card_column(Conn& c, int64_t id, BoardColumn column, double position);
// The card's task id, or none; the card's comments and every dependency naming it go too.
std::optional<int64_t> delete_board_card(Conn& c, int64_t id);
void set_board_card_task(Conn& c, int64_t card_id, int64_t task_id);
void set_task_board_card(Conn& c, int64_t task_id, int64_t card_id);
void set_board_card_last_error(Conn& c, int64_t card_id, const std::optional<std::string>& error);
void set_board_card_use_worktree(Conn& c, int64_t card_id, bool on);
// Io "不能依赖自身", "依赖已存在" or "依赖会形成环".
void add_board_card_dependency(Conn& c, int64_t card_id, int64_t depends_on);
void remove_board_card_dependency(Conn& c, int64_t card_id, int64_t depends_on);
BoardCardComment add_board_comment(Conn& c, int64_t card_id, std::string_view body);
std::vector<BoardCardComment> list_board_comments(Conn& c, int64_t card_id);
std::vector<std::pair<int64_t, std::string>> list_undelivered_board_comments(Conn& c, int64_t card_id);
// All of them or none.
void mark_board_comments_delivered(Conn& c, const std::vector<int64_t>& ids);
// Cards whose title, description or a comment holds `query` literally (ASCII letters in
// any case); each id once.
std::vector<int64_t> search_board_cards(Conn& c, std::string_view query);
// The LIKE pattern matching `query` literally, with '\' as the escape character.
std::string board_like_pattern(std::string_view query);
int64_t get_board_max_concurrent(Conn& c);  // 2 unless a positive integer is stored
void set_board_setting(Conn& c, std::string_view key, std::string_view value);
// Every card left in progress goes to review at its position; failures are skipped.
void recover_in_progress_board_cards(Conn& c);

}  // namespace tw::store
