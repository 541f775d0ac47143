// `board_cards`, `board_card_comments`, `board_card_deps` and the board's setting.
#include "store/board.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/tasks.h"

namespace tw::store {

namespace {

using json::Kind;
using json::Node;
using nlohmann::ordered_json;

constexpr std::string_view kCardColumns =
    "id, title, description, column_name, position, priority, due_date, tags, workspace_id, use_worktree, "
    "cli_kind, cli_config, task_id, last_error, created_at, updated_at";

template <class E>
E enum_or(std::string_view text, E fallback) {
  return enum_from_wire<E>(text).value_or(fallback);
}

std::vector<std::string> tags_from_text(std::string_view text) {
  try {
    return json::read_text(text, [](const Node& v) { return json::as_list(v, json::as_string); });
  } catch (const std::exception&) {
    return {};
  }
}

std::string tags_to_text(const std::vector<std::string>& tags) { return nlohmann::json(tags).dump(); }

void require(const Stmt& st, int col, int type) {
  if (st.type(col) != type) throw AppError::io("invalid column type at index " + std::to_string(col));
}

void check_card_row(const Stmt& st) {
  for (int col : {0, 8, 9}) require(st, col, SQLITE_INTEGER);
  for (int col : {1, 2, 3, 5, 7, 10, 14, 15}) require(st, col, SQLITE_TEXT);
  if (st.type(4) != SQLITE_FLOAT && st.type(4) != SQLITE_INTEGER) throw AppError::io("invalid column type at index 4");
}

BoardCard card_from_row(const Stmt& st) {
  check_card_row(st);
  BoardCard c;
  c.id = st.int64(0);
  c.title = st.text(1);
  c.description = st.text(2);
  c.column = enum_or(st.view(3), BoardColumn::kPlanning);
  c.position = st.real(4);
  c.priority = enum_or(st.view(5), CardPriority::kMedium);
  c.due_date = st.opt_text(6);
  c.tags = tags_from_text(st.view(7));
  c.workspace_id = st.int64(8);
  c.use_worktree = st.int64(9) != 0;
  c.cli_kind = enum_or(st.view(10), CliKind::kClaude);
  if (!st.is_null(11)) {
    try {
      c.cli_config = new_task_config_from_json(st.view(11));
    } catch (const std::exception&) {
      // An unreadable configuration reads as none: the card uses the new-task defaults.
    }
  }
  c.task_id = st.opt_int64(12);
  c.last_error = st.opt_text(13);
  c.created_at = st.text(14);
  c.updated_at = st.text(15);
  return c;
}

void load_board_card_links(Conn& c, BoardCard& card) {
  {
    Stmt st(c, "SELECT depends_on_card_id FROM board_card_deps WHERE card_id = ?1 ORDER BY created_at ASC");
    st.bind(1, card.id);
    while (st.step()) card.depends_on.push_back(st.int64(0));
  }
  {
    Stmt st(c, "SELECT COUNT(*) FROM board_card_comments WHERE card_id = ?1 AND delivered_at IS NULL");
    st.bind(1, card.id);
    card.queued_comments = st.step() ? st.int64(0) : 0;
  }
  if (card.task_id) {
    Stmt st(c, "SELECT worktree_path FROM tasks WHERE id = ?1");
    st.bind(1, *card.task_id);
    if (st.step()) card.task_worktree_path = st.opt_text(0);
  }
}

BoardCardComment comment_from_row(const Stmt& st) {
  return {st.int64(0), st.int64(1), st.text(2), st.text(3), st.opt_text(4)};
}

Stmt& bind_config(Stmt& st, int i, const std::optional<NewTaskConfig>& config) {
  if (config) return st.bind(i, new_task_config_to_json(*config));
  return st.bind_null(i);
}

bool creates_cycle(Conn& c, int64_t card_id, int64_t depends_on) {
  std::vector<int64_t> stack{depends_on};
  std::set<int64_t> visited;
  while (!stack.empty()) {
    const int64_t id = stack.back();
    stack.pop_back();
    if (id == card_id) return true;
    if (!visited.insert(id).second) continue;
    Stmt st(c, "SELECT depends_on_card_id FROM board_card_deps WHERE card_id = ?1");
    st.bind(1, id);
    while (st.step()) stack.push_back(st.int64(0));
  }
  return false;
}

// The listing's order: by column (a name the board does not know sorts with done), then
// position, then id. The cards are read in table order and sorted here by these keys alone:
// SQLite's sorter copies every whole row in and out again before the first one leaves.
struct CardOrder {
  int rank = 4;
  double position = 0;
  int64_t id = 0;
  auto operator<=>(const CardOrder&) const = default;
};

int column_rank(std::string_view name) {
  for (int i = 0; i < 4; ++i) {
    if (name == WireNames<BoardColumn>::names[i]) return i;
  }
  return 4;
}

CardOrder card_order(const Stmt& st) { return {column_rank(st.view(3)), st.real(4), st.int64(0)}; }

std::string card_rows_sql() { return "SELECT " + std::string(kCardColumns) + " FROM board_cards"; }

// The queued (undelivered) comments of every card that has any, read from the waiting-comment
// index and counted here: grouping them in SQL measured slower than the hash map.
std::unordered_map<int64_t, int64_t> queued_comment_counts(Conn& c) {
  std::unordered_map<int64_t, int64_t> queued;
  Stmt st(c, "SELECT card_id FROM board_card_comments WHERE delivered_at IS NULL");
  while (st.step()) ++queued[st.int64(0)];
  return queued;
}

}  // namespace

ordered_json board_card_to_json(const BoardCard& c) {
  auto opt = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json j;
  j["id"] = c.id;
  j["title"] = c.title;
  j["description"] = c.description;
  j["column"] = to_wire(c.column);
  j["position"] = c.position;
  j["priority"] = to_wire(c.priority);
  j["dueDate"] = opt(c.due_date);
  j["tags"] = c.tags;
  j["workspaceId"] = c.workspace_id;
  j["useWorktree"] = c.use_worktree;
  j["cliKind"] = to_wire(c.cli_kind);
  j["cliConfig"] = c.cli_config ? ordered_json::parse(new_task_config_to_json(*c.cli_config)) : ordered_json(nullptr);
  j["taskId"] = opt(c.task_id);
  j["lastError"] = opt(c.last_error);
  j["dependsOn"] = c.depends_on;
  j["queuedComments"] = c.queued_comments;
  j["taskWorktreePath"] = opt(c.task_worktree_path);
  j["createdAt"] = c.created_at;
  j["updatedAt"] = c.updated_at;
  return j;
}

ordered_json board_comment_to_json(const BoardCardComment& c) {
  ordered_json j;
  j["id"] = c.id;
  j["cardId"] = c.card_id;
  j["body"] = c.body;
  j["createdAt"] = c.created_at;
  j["deliveredAt"] = c.delivered_at ? ordered_json(*c.delivered_at) : ordered_json(nullptr);
  return j;
}

UpsertBoardCardInput read_upsert_board_card_input(const nlohmann::json& value) {
  UpsertBoardCardInput in;
  json::Record("UpsertBoardCardInput")
      .required("title", in.title, json::as_string)
      .required("description", in.description, json::as_string)
      .required("column", [&](const Node& v) { in.column = enum_from_node<BoardColumn>(v); })
      .required("priority", [&](const Node& v) { in.priority = enum_from_node<CardPriority>(v); })
      .optional("dueDate", in.due_date, json::as_string)
      .required("tags", [&](const Node& v) { in.tags = json::as_list(v, json::as_string); })
      .required("workspaceId", in.workspace_id, json::as_i64)
      .required("useWorktree", in.use_worktree, json::as_bool)
      .required("cliKind", [&](const Node& v) { in.cli_kind = enum_from_node<CliKind>(v); })
      .optional("cliConfig", in.cli_config, new_task_config_from_node)
      .read(json::from_value(value));
  return in;
}

BoardColumn read_board_column(const nlohmann::json& value) { return enum_from_node<BoardColumn>(json::from_value(value)); }

std::vector<BoardCard> list_board_cards(Conn& c) {
  std::vector<std::pair<CardOrder, BoardCard>> rows;
  {
    Stmt st(c, card_rows_sql());
    while (st.step()) {
      BoardCard card = card_from_row(st);
      rows.emplace_back(card_order(st), std::move(card));
    }
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BoardCard> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.second));
  // The links of every card in three queries over the whole tables rather than three per
  // card.
  std::unordered_map<int64_t, BoardCard*> by_id;
  by_id.reserve(out.size());
  for (auto& card : out) by_id[card.id] = &card;
  {
    Stmt st(c, "SELECT card_id, depends_on_card_id FROM board_card_deps ORDER BY created_at ASC");
    while (st.step()) {
      if (auto it = by_id.find(st.int64(0)); it != by_id.end()) it->second->depends_on.push_back(st.int64(1));
    }
  }
  for (const auto& [id, n] : queued_comment_counts(c)) {
    if (auto it = by_id.find(id); it != by_id.end()) it->second->queued_comments = n;
  }
  {
    Stmt st(c, "SELECT b.id, t.worktree_path FROM board_cards b JOIN tasks t ON t.id = b.task_id");
    while (st.step()) {
      if (auto it = by_id.find(st.int64(0)); it != by_id.end()) it->second->task_worktree_path = st.opt_text(1);
    }
  }
  return out;
}

namespace {

// A card's position as the JSON writer prints a double: whole numbers (every position the
// board hands out) as digits and ".0", anything else through the library's own printer.
void append_position(std::string& out, double v) {
  if (v == static_cast<double>(static_cast<int64_t>(v)) && std::abs(v) < 1e15 && !std::signbit(v)) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, r.ptr);
    out.append(".0");
    return;
  }
  out.append(ordered_json(v).dump());
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_opt_text(std::string& out, const Stmt& st, int col) {
  if (st.is_null(col)) out.append("null");
  else json::write_string(out, st.view(col));
}

// Whether the stored tags are a compact array of printable ASCII strings without escapes,
// which the JSON writer would write back exactly as they are stored (the common case).
bool plain_tags(std::string_view t) {
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  size_t i = 1;
  if (i == t.size() - 1) return true;  // []
  for (;;) {
    if (t[i] != '"') return false;
    for (++i; i < t.size() - 1 && t[i] != '"'; ++i) {
      if (t[i] < 0x20 || t[i] > 0x7e || t[i] == '\\') return false;
    }
    if (i >= t.size() - 1) return false;
    ++i;  // past the closing quote
    if (i == t.size() - 1) return true;
    if (t[i] != ',') return false;
    ++i;
  }
}

// The tags as the record writes them: read (damaged text reads as none) and written again.
void append_tags(std::string& out, std::string_view stored) {
  if (plain_tags(stored)) {
    out.append(stored);
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& tag : tags_from_text(stored)) {
    if (!std::exchange(first, false)) out.push_back(',');
    json::write_string(out, tag);
  }
  out.push_back(']');
}

}  // namespace

std::string list_board_cards_json(Conn& c, const std::function<void(std::string&, std::optional<int64_t>)>& tail,
                                  size_t piece_size, const std::function<void(std::string)>& piece) {
  // The links first, keyed by card, so the cards can be written as their rows come.
  std::unordered_map<int64_t, std::vector<int64_t>> deps;
  std::unordered_map<int64_t, std::optional<std::string>> worktrees;
  {
    Stmt st(c, "SELECT card_id, depends_on_card_id FROM board_card_deps ORDER BY created_at ASC");
    while (st.step()) deps[st.int64(0)].push_back(st.int64(1));
  }
  const std::unordered_map<int64_t, int64_t> queued = queued_comment_counts(c);
  {
    Stmt st(c, "SELECT b.id, t.worktree_path FROM board_cards b JOIN tasks t ON t.id = b.task_id");
    while (st.step()) worktrees[st.int64(0)] = st.opt_text(1);
  }
  // Each card is written as its row comes, into one text, and the cards leave in the
  // listing's order once all are read.
  struct Written {
    CardOrder order;
    size_t begin, end;
  };
  std::vector<Written> written;
  std::string out;
  // A board's listing is about as long as the last one: taking that room at once spares the
  // text its doublings, each a copy of all written so far into fresh pages.
  static std::atomic<size_t> last_length{0};
  out.reserve(std::max<size_t>(256 * 1024, last_length.load(std::memory_order_relaxed) / 8 * 9));
  Stmt st(c, card_rows_sql());
  while (st.step()) {
    check_card_row(st);
    const int64_t id = st.int64(0);
    const size_t begin = out.size();
    out.append("{\"id\":");
    append_i64(out, id);
    out.append(",\"title\":");
    json::write_string(out, st.view(1));
    out.append(",\"description\":");
    json::write_string(out, st.view(2));
    out.append(",\"column\":\"");
    out.append(to_wire(enum_or(st.view(3), BoardColumn::kPlanning)));
    out.append("\",\"position\":");
    append_position(out, st.real(4));
    out.append(",\"priority\":\"");
    out.append(to_wire(enum_or(st.view(5), CardPriority::kMedium)));
    out.append("\",\"dueDate\":");
    append_opt_text(out, st, 6);
    out.append(",\"tags\":");
    append_tags(out, st.view(7));
    out.append(",\"workspaceId\":");
    append_i64(out, st.int64(8));
    out.append(st.int64(9) != 0 ? ",\"useWorktree\":true" : ",\"useWorktree\":false");
    out.append(",\"cliKind\":\"");
    out.append(to_wire(enum_or(st.view(10), CliKind::kClaude)));
    out.append("\",\"cliConfig\":");
    std::optional<NewTaskConfig> config;
    if (!st.is_null(11)) {
      try {
        config = new_task_config_from_json(st.view(11));
      } catch (const std::exception&) {
        // An unreadable configuration reads as none: the card uses the new-task defaults.
      }
    }
    out.append(config ? new_task_config_to_json(*config) : std::string("null"));
    const std::optional<int64_t> task = st.opt_int64(12);
    out.append(",\"taskId\":");
    if (task) append_i64(out, *task);
    else out.append("null");
    out.append(",\"lastError\":");
    append_opt_text(out, st, 13);
    out.append(",\"dependsOn\":[");
    if (auto it = deps.find(id); it != deps.end()) {
      for (size_t k = 0; k < it->second.size(); ++k) {
        if (k) out.push_back(',');
        append_i64(out, it->second[k]);
      }
    }
    out.append("],\"queuedComments\":");
    auto q = queued.find(id);
    append_i64(out, q == queued.end() ? 0 : q->second);
    out.append(",\"taskWorktreePath\":");
    auto w = worktrees.find(id);
    if (w != worktrees.end() && w->second) json::write_string(out, *w->second);
    else out.append("null");
    out.append(",\"createdAt\":");
    json::write_string(out, st.view(14));
    out.append(",\"updatedAt\":");
    json::write_string(out, st.view(15));
    if (tail) tail(out, task);
    out.push_back('}');
    written.push_back({card_order(st), begin, out.size()});
  }
  last_length.store(out.size(), std::memory_order_relaxed);
  std::sort(written.begin(), written.end(), [](const Written& a, const Written& b) { return a.order < b.order; });
  const size_t whole = out.size() + written.size() + 2;
  const size_t room = piece ? std::min(piece_size + 4096, whole) : whole;
  std::string listing;
  listing.reserve(room);
  listing.push_back('[');
  for (size_t i = 0; i < written.size(); ++i) {
    if (i) listing.push_back(',');
    listing.append(out, written[i].begin, written[i].end - written[i].begin);
    if (piece && listing.size() >= piece_size) {
      piece(std::exchange(listing, {}));
      listing.reserve(room);
    }
  }
  listing.push_back(']');
  return listing;
}

std::vector<int64_t> board_card_task_ids(Conn& c) {
  std::vector<int64_t> out;
  Stmt st(c, "SELECT task_id FROM board_cards WHERE task_id IS NOT NULL");
  while (st.step()) out.push_back(st.int64(0));
  return out;
}

BoardCard get_board_card(Conn& c, int64_t id) {
  std::optional<BoardCard> card;
  try {
    Stmt st(c, "SELECT " + std::string(kCardColumns) + " FROM board_cards WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) card = card_from_row(st);
  } catch (const std::exception&) {
    // Every failure, a database error among them, answers as the card not found (below).
  }
  if (!card) throw AppError::not_found("board_card " + std::to_string(id));
  load_board_card_links(c, *card);
  return *card;
}

BoardCard insert_board_card(Conn& c, const UpsertBoardCardInput& in) {
  BoardCard out;
  in_transaction(c, [&] {
    const std::string now = c.now_text();
    Stmt st(c,
            "INSERT INTO board_cards (title, description, column_name, position, priority, due_date, tags, "
            "workspace_id, use_worktree, cli_kind, cli_config, task_id, last_error, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, (SELECT COALESCE(MAX(position), 0) + 1000.0 FROM board_cards WHERE column_name = ?3), "
            "?4, ?5, ?6, ?7, ?8, ?9, ?10, NULL, NULL, ?11, ?11)");
    st.bind(1, in.title).bind(2, in.description).bind(3, to_wire(in.column)).bind(4, to_wire(in.priority));
    st.bind(5, in.due_date).bind(6, tags_to_text(in.tags)).bind(7, in.workspace_id);
    st.bind(8, int64_t{in.use_worktree ? 1 : 0}).bind(9, to_wire(in.cli_kind));
    bind_config(st, 10, in.cli_config).bind(11, now);
    st.run();
    out = get_board_card(c, sqlite3_last_insert_rowid(c.db()));
  });
  return out;
}

void update_board_card(Conn& c, int64_t id, const UpsertBoardCardInput& in) {
  Stmt st(c,
          "UPDATE board_cards SET title = ?2, description = ?3, priority = ?4, due_date = ?5, tags = ?6, "
          "workspace_id = ?7, use_worktree = ?8, cli_kind = ?9, cli_config = ?10, updated_at = ?11 WHERE id = ?1");
  st.bind(1, id).bind(2, in.title).bind(3, in.description).bind(4, to_wire(in.priority)).bind(5, in.due_date);
  st.bind(6, tags_to_text(in.tags)).bind(7, in.workspace_id).bind(8, int64_t{in.use_worktree ? 1 : 0});
  st.bind(9, to_wire(in.cli_kind));
  bind_config(st, 10, in.cli_config).bind(11, c.now_text());
  st.run();
}

void set_board_card_column(Conn& c, int64_t id, BoardColumn column, double position) {
  Stmt st(c, "UPDATE board_cards SET column_name = ?2, position = ?3, updated_at = ?4 WHERE id = ?1");
  st.bind(1, id).bind(2, to_wire(column)).bind_real(3, position).bind(4, c.now_text());
  st.run();
}

std::optional<int64_t> delete_board_card(Conn& c, int64_t id) {
  std::optional<int64_t> task;
  in_transaction(c, [&] {
    {
      Stmt st(c, "SELECT task_id FROM board_cards WHERE id = ?1");
      st.bind(1, id);
      if (st.step()) task = st.opt_int64(0);
    }
    Stmt(c, "DELETE FROM board_cards WHERE id = ?1").bind(1, id).run();
  });
  return task;
}

void set_board_card_task(Conn& c, int64_t card_id, int64_t task_id) {
  Stmt(c, "UPDATE board_cards SET task_id = ?2 WHERE id = ?1").bind(1, card_id).bind(2, task_id).run();
}

void set_task_board_card(Conn& c, int64_t task_id, int64_t card_id) {
  Stmt(c, "UPDATE tasks SET board_card_id = ?2 WHERE id = ?1").bind(1, task_id).bind(2, card_id).run();
}

void set_board_card_last_error(Conn& c, int64_t card_id, const std::optional<std::string>& error) {
  Stmt(c, "UPDATE board_cards SET last_error = ?2 WHERE id = ?1").bind(1, card_id).bind(2, error).run();
}

void set_board_card_use_worktree(Conn& c, int64_t card_id, bool on) {
  Stmt(c, "UPDATE board_cards SET use_worktree = ?2 WHERE id = ?1").bind(1, card_id).bind(2, int64_t{on ? 1 : 0}).run();
}

void add_board_card_dependency(Conn& c, int64_t card_id, int64_t depends_on) {
  if (card_id == depends_on) throw AppError::io("不能依赖自身");
  in_transaction(c, [&] {
    {
      Stmt st(c, "SELECT COUNT(*) FROM board_card_deps WHERE card_id = ?1 AND depends_on_card_id = ?2");
      st.bind(1, card_id).bind(2, depends_on);
      if (st.step() && st.int64(0) > 0) throw AppError::io("依赖已存在");
    }
    if (creates_cycle(c, card_id, depends_on)) throw AppError::io("依赖会形成环");
    Stmt(c, "INSERT INTO board_card_deps (card_id, depends_on_card_id, created_at) VALUES (?1, ?2, ?3)")
        .bind(1, card_id)
        .bind(2, depends_on)
        .bind(3, c.now_text())
        .run();
  });
}

void remove_board_card_dependency(Conn& c, int64_t card_id, int64_t depends_on) {
  Stmt(c, "DELETE FROM board_card_deps WHERE card_id = ?1 AND depends_on_card_id = ?2")
      .bind(1, card_id)
      .bind(2, depends_on)
      .run();
}

BoardCardComment add_board_comment(Conn& c, int64_t card_id, std::string_view body) {
  BoardCardComment out;
  in_transaction(c, [&] {
    Stmt(c, "INSERT INTO board_card_comments (card_id, body, created_at, delivered_at) VALUES (?1, ?2, ?3, NULL)")
        .bind(1, card_id)
        .bind(2, body)
        .bind(3, c.now_text())
        .run();
    const int64_t id = sqlite3_last_insert_rowid(c.db());
    Stmt st(c, "SELECT id, card_id, body, created_at, delivered_at FROM board_card_comments WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) throw AppError::not_found("board_comment " + std::to_string(id));
    out = comment_from_row(st);
  });
  return out;
}

std::vector<BoardCardComment> list_board_comments(Conn& c, int64_t card_id) {
  Stmt st(c,
          "SELECT id, card_id, body, created_at, delivered_at FROM board_card_comments WHERE card_id = ?1 "
          "ORDER BY created_at ASC, id ASC");
  st.bind(1, card_id);
  std::vector<BoardCardComment> out;
  while (st.step()) out.push_back(comment_from_row(st));
  return out;
}

std::vector<std::pair<int64_t, std::string>> list_undelivered_board_comments(Conn& c, int64_t card_id) {
  Stmt st(c,
          "SELECT id, body FROM board_card_comments WHERE card_id = ?1 AND delivered_at IS NULL "
          "ORDER BY created_at ASC, id ASC");
  st.bind(1, card_id);
  std::vector<std::pair<int64_t, std::string>> out;
  while (st.step()) out.emplace_back(st.int64(0), st.text(1));
  return out;
}

void mark_board_comments_delivered(Conn& c, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  in_transaction(c, [&] {
    const std::string now = c.now_text();
    for (int64_t id : ids) Stmt(c, "UPDATE board_card_comments SET delivered_at = ?2 WHERE id = ?1").bind(1, id).bind(2, now).run();
  });
}

std::string board_like_pattern(std::string_view query) {
  std::string out = "%";
  for (char ch : query) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

std::vector<int64_t> search_board_cards(Conn& c, std::string_view query) {
  Stmt st(c,
          "SELECT DISTINCT b.id FROM board_cards b LEFT JOIN board_card_comments c ON c.card_id = b.id "
          "WHERE b.title LIKE ?1 ESCAPE '\\' OR b.description LIKE ?1 ESCAPE '\\' OR c.body LIKE ?1 ESCAPE '\\'");
  st.bind(1, board_like_pattern(query));
  std::vector<int64_t> out;
  while (st.step()) out.push_back(st.int64(0));
  return out;
}

int64_t get_board_max_concurrent(Conn& c) {
  try {
    Stmt st(c, "SELECT value FROM app_settings WHERE key = ?1");
    st.bind(1, kBoardMaxConcurrentKey);
    if (!st.step()) return kBoardDefaultMaxConcurrent;
    const std::string text = st.text(0);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v <= 0) return kBoardDefaultMaxConcurrent;
    return v;
  } catch (const std::exception&) {
    return kBoardDefaultMaxConcurrent;
  }
}

void set_board_setting(Conn& c, std::string_view key, std::string_view value) {
  Stmt(c, "INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
      .bind(1, key)
      .bind(2, value)
      .run();
}

void recover_in_progress_board_cards(Conn& c) {
  std::vector<BoardCard> cards;
  try {
    cards = list_board_cards(c);
  } catch (const std::exception&) {
    return;
  }
  for (const auto& card : cards) {
    if (card.column != BoardColumn::kInProgress) continue;
    try {
      set_board_card_column(c, card.id, BoardColumn::kReview, card.position);
    } catch (const std::exception& e) {
      log_line("[board]", "card " + std::to_string(card.id) + " left in progress: " + e.what());
    }
  }
}

}  // namespace tw::store
