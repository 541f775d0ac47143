// Dispatch of one card to its task, and the pure pieces it is made of.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "features/board/board.h"
#include "git/ops.h"
#include "session/segments.h"
#include "store/tasks.h"
#include "store/workspaces.h"
#include "tasks/send/send.h"

namespace tw::board {

namespace fs = std::filesystem;
using store::BoardCard;
using store::BoardColumn;

void emit_board_changed(EventSink& events, std::optional<int64_t> card_id) {
  try {
    events.emit("board/changed", nlohmann::json{{"cardId", card_id ? nlohmann::json(*card_id) : nlohmann::json(nullptr)}});
  } catch (const std::exception& e) {
    log_line("[board]", std::string("board/changed not sent: ") + e.what());
  }
}

std::vector<BoardCard> select_dispatchable_cards(const std::vector<BoardCard>& cards, int64_t limit,
                                                 const std::set<int64_t>& dispatching) {
  if (limit <= 0) return {};
  std::map<int64_t, const BoardCard*> by_id;
  for (const auto& c : cards) by_id[c.id] = &c;
  std::vector<BoardCard> kept;
  for (const auto& c : cards) {
    if (c.column != BoardColumn::kPending || dispatching.count(c.id)) continue;
    const bool ready = std::all_of(c.depends_on.begin(), c.depends_on.end(), [&](int64_t dep) {
      auto it = by_id.find(dep);
      return it == by_id.end() || it->second->column == BoardColumn::kDone;
    });
    if (ready) kept.push_back(c);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const BoardCard& a, const BoardCard& b) { return a.position < b.position; });
  if (static_cast<int64_t>(kept.size()) > limit) kept.resize(static_cast<size_t>(limit));
  return kept;
}

std::string append_supplementary_comments(std::string_view base, const std::vector<std::string>& bodies,
                                          bool include_base) {
  std::string joined;
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (i) joined += "\n---\n";
    joined += bodies[i];
  }
  if (!include_base) return bodies.empty() ? std::string(base) : joined;
  std::string out(base);
  if (!bodies.empty()) out += "\n\n## 补充评论\n" + joined;
  return out;
}

std::string card_cli_dir_name(store::CliKind kind) { return "." + std::string(store::to_wire(kind)); }

std::string new_card_worktree_name() {
  static std::atomic<uint32_t> counter{0};
  // The clock exclusive-or the counter repeats itself when a call lands in the next
  // millisecond with the counter's low bit flipped the same way, and two cards would then
  // share one branch: a name this process gave out before is never given again.
  static std::mutex mu;
  static std::unordered_set<uint32_t> given;
  while (true) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const uint32_t n = static_cast<uint32_t>(static_cast<uint64_t>(ms)) ^ counter.fetch_add(1);
    {
      std::lock_guard lock(mu);
      if (!given.insert(n).second) continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "wt-%08x", n);
    return buf;
  }
}

bool DispatchingCards::insert(int64_t id) {
  std::lock_guard lock(mu_);
  return ids_.insert(id).second;
}
void DispatchingCards::erase(int64_t id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}
std::set<int64_t> DispatchingCards::snapshot() {
  std::lock_guard lock(mu_);
  return ids_;
}

int64_t ensure_card_task(dispatch::App& app, store::StoreHandle& db, const BoardCard& card) {
  store::Workspace workspace;
  int64_t task_id = 0;
  {
    auto c = db.lock();
    bool found = false;
    for (auto& w : store::list_workspaces(*c)) {
      if (w.id == card.workspace_id) workspace = std::move(w), found = true;
    }
    if (!found) throw AppError::not_found("workspace");
    store::NewTaskConfig config = card.cli_config ? *card.cli_config : store::get_new_task_config(*c);
    config.cli_kind = card.cli_kind;
    store::in_transaction(*c, [&] {
      task_id = store::create_task_with_config(*c, workspace.id, card.title, config).id;
      store::set_task_board_card(*c, task_id, card.id);
      store::set_board_card_task(*c, card.id, task_id);
    });
  }
  if (!card.use_worktree) return task_id;
  const std::string name = new_card_worktree_name();
  const std::string relative = card_cli_dir_name(card.cli_kind) + "/worktrees/" + name;
  git::add_worktree(workspace.path, relative, name, std::nullopt, true);
  // Forward slashes throughout: the one separator of this platform.
  std::string full = workspace.path;
  if (full.empty() || full.back() != '/') full += '/';
  full += relative;
  {
    auto c = db.lock();
    store::set_task_worktree(*c, task_id, full, name);
  }
  try {
    app.events().emit("git/changed", nlohmann::json::object());
  } catch (const std::exception& e) {
    log_line("[board]", std::string("git/changed not sent: ") + e.what());
  }
  return task_id;
}

// `guard` is only held: the card counts as being dispatched until this coroutine ends.
boost::asio::awaitable<void> dispatch_board_card(dispatch::App& app, BoardCard card, [[maybe_unused]] DispatchGuard guard) {
  auto st = app.try_state<state::AppState>();
  if (!st) {
    log_line("[board]", "dispatch card " + std::to_string(card.id) + " skipped: AppState unavailable (shutting down?)");
    co_return;
  }
  store::StoreHandle& db = *st->db;
  std::optional<std::string> failure;
  try {
    int64_t task_id = 0;
    bool first = false;
    if (card.task_id) {
      task_id = *card.task_id;
      std::optional<std::string> worktree;
      {
        auto c = db.lock();
        worktree = store::get_task(*c, task_id).worktree_path;
      }
      // A worktree folder that is gone: the turn runs in the workspace itself.
      std::error_code ec;
      if (worktree && !fs::is_directory(*worktree, ec)) {
        auto c = db.lock();
        store::set_task_worktree(*c, task_id, std::nullopt, std::nullopt);
        store::set_board_card_use_worktree(*c, card.id, false);
      }
    } else {
      task_id = ensure_card_task(app, db, card);
      first = true;
    }
    std::vector<std::pair<int64_t, std::string>> queued;
    {
      auto c = db.lock();
      queued = store::list_undelivered_board_comments(*c, card.id);
    }
    std::vector<std::string> bodies;
    std::vector<int64_t> ids;
    for (auto& [id, body] : queued) ids.push_back(id), bodies.push_back(std::move(body));
    const std::string text = append_supplementary_comments(card.description, bodies, first);
    std::vector<session::MessagePart> parts{session::seg::Text{text}};
    std::vector<session::DisplaySegment> segments{session::seg::Text{text}};
    co_await send::send_message_inner(app, *st, task_id, parts, segments, std::nullopt);
    {
      auto c = db.lock();
      store::in_transaction(*c, [&] {
        store::set_board_card_column(*c, card.id, BoardColumn::kInProgress, card.position);
        store::set_board_card_last_error(*c, card.id, std::nullopt);
        store::mark_board_comments_delivered(*c, ids);
      });
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  bool stored = true;
  if (failure) {
    log_line("[board]", "dispatch card " + std::to_string(card.id) + " failed: " + *failure);
    try {
      auto c = db.lock();
      store::in_transaction(*c, [&] {
        store::set_board_card_last_error(*c, card.id, *failure);
        store::set_board_card_column(*c, card.id, BoardColumn::kReview, card.position);
      });
    } catch (const std::exception& e) {
      // The card stays pending on disk, so a later pass dispatches it again.
      log_line("[board]", "card " + std::to_string(card.id) + ": the failed dispatch not stored: " + e.what());
      stored = false;
    }
  }
  if (stored) emit_board_changed(app.events(), card.id);
}

}  // namespace tw::board
