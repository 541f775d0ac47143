// The thirteen board commands: thin checks over the board's store, the column rule, and a
// `board/changed` after every change that succeeded.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "features/board/board.h"
#include "git/ops.h"
#include "store/tasks.h"
#include "tasks/lifecycle/task_cmds.h"

namespace tw::board {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using dispatch::Reply;
using nlohmann::ordered_json;
using store::BoardColumn;

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// The size of the pieces a long listing leaves in.
constexpr size_t kListPiece = 1u << 20;

dispatch::ArgError arg_error(dispatch::Args& a, std::string_view key, std::string_view what) {
  return dispatch::ArgError("invalid args `" + std::string(key) + "` for command `" + std::string(a.command()) +
                            "`: " + std::string(what));
}

store::UpsertBoardCardInput read_input(dispatch::Args& a) {
  auto v = a.value("input");
  try {
    return store::read_upsert_board_card_input(v);
  } catch (const std::exception& e) {
    throw arg_error(a, "input", e.what());
  }
}

BoardColumn read_column(dispatch::Args& a, std::string_view key) {
  auto v = a.value(key);
  try {
    return store::read_board_column(v);
  } catch (const std::exception& e) {
    throw arg_error(a, key, e.what());
  }
}

// Only the dispatcher's own worktrees go with their card: <workspace>/.<family>/worktrees/
// wt-xxxxxxxx, and only when the folder really lies under the workspace.
bool own_card_worktree(const std::string& workspace, const std::string& path) {
  std::string root = workspace;
  if (root.empty()) return false;
  if (root.back() != '/') root += '/';
  if (path.rfind(root, 0) != 0) return false;
  const std::string rest = path.substr(root.size());
  static const std::regex kName("wt-[0-9a-f]{8}");
  bool form = false;
  for (auto name : store::WireNames<store::CliKind>::names) {
    const std::string prefix = card_cli_dir_name(*store::enum_from_wire<store::CliKind>(name)) + "/worktrees/";
    if (rest.rfind(prefix, 0) == 0 && std::regex_match(rest.substr(prefix.size()), kName)) form = true;
  }
  if (!form) return false;
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(workspace, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto rel = real.lexically_relative(real_root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

bool allowed_column_move(BoardColumn from, BoardColumn to) {
  using enum BoardColumn;
  if (from == to) return true;
  switch (from) {
    case kPlanning: return to == kPending || to == kDone;
    case kPending: return to == kPlanning || to == kDone;
    case kInProgress: return false;
    case kReview: return to == kPending || to == kDone;
    case kDone: return to == kPending;
  }
  return false;
}

void register_commands(dispatch::Dispatcher& d) {
  d.on_streamed_read("board_list_cards", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [st, app, stream = a.stream()]() -> Reply {
      // After the card's own keys: whether its task waits for the user now, so a window
      // opened while a prompt is open (or one that never saw it) shows it on the tile. The
      // drivers are asked with the store unlocked, as everywhere else.
      std::unordered_set<int64_t> waiting;
      for (int64_t task : store::board_card_task_ids(*st->db->read())) {
        if (task_waits_for_user(*app, task)) waiting.insert(task);
      }
      auto flag = [&waiting](std::string& out, std::optional<int64_t> task) {
        out.append(task && waiting.contains(*task) ? ",\"taskWaiting\":true" : ",\"taskWaiting\":false");
      };
      auto c = st->db->read();
      if (!stream) return Reply::json_text(store::list_board_cards_json(*c, flag));
      // A long board leaves in pieces as its cards are written, so the page reads the first
      // cards while the later ones are still being written; a short one is one message.
      std::string rest = store::list_board_cards_json(*c, flag, kListPiece,
                                                      [&](std::string piece) { stream->part(std::move(piece)); });
      return stream->finish(std::move(rest));
    };
  });
  d.on_read("board_get_config", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    return [st]() -> Reply {
      auto c = st->db->read();
      ordered_json j;
      j["maxConcurrent"] = store::get_board_max_concurrent(*c);
      return j;
    };
  });
  d.on_sync("board_set_max_concurrent", [](dispatch::Args& a) -> dispatch::SyncBody {
    const int64_t max = std::clamp<int64_t>(a.integer("max"), 1, 8);
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [st, app, max]() -> Reply {
      {
        auto c = st->db->lock();
        store::set_board_setting(*c, store::kBoardMaxConcurrentKey, std::to_string(max));
      }
      emit_board_changed(app->events(), std::nullopt);
      return nullptr;
    };
  });
  d.on_sync("board_create_card", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto in = read_input(a);
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [st, app, in]() -> Reply {
      if (trimmed(in.title).empty()) throw AppError::io("标题不能为空");
      if (in.column == BoardColumn::kInProgress) throw AppError::io("处理中列由系统托管");
      store::BoardCard card;
      {
        auto c = st->db->lock();
        card = store::insert_board_card(*c, in);
      }
      emit_board_changed(app->events(), card.id);
      return store::board_card_to_json(card);
    };
  });
  d.on_sync("board_update_card", [](dispatch::Args& a) -> dispatch::SyncBody {
    const int64_t id = a.integer("cardId");
    auto in = read_input(a);
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [st, app, id, in]() -> Reply {
      if (trimmed(in.title).empty()) throw AppError::io("标题不能为空");
      {
        auto c = st->db->lock();
        auto card = store::get_board_card(*c, id);
        if (card.task_id) {
          if (in.workspace_id != card.workspace_id) throw AppError::io("任务已绑定会话,工作区不可修改");
          if (in.use_worktree && !card.use_worktree) throw AppError::io("任务已绑定会话,worktree 开关不可开启");
        }
        // The move is checked before anything is saved: a refused update changes nothing.
        if (!allowed_column_move(card.column, in.column)) throw AppError::io("不允许的状态迁移");
        store::in_transaction(*c, [&] {
          store::update_board_card(*c, id, in);
          if (in.column != card.column) store::set_board_card_column(*c, id, in.column, card.position);
        });
      }
      emit_board_changed(app->events(), id);
      return nullptr;
    };
  });
  d.on_sync("board_move_card", [](dispatch::Args& a) -> dispatch::SyncBody {
    const int64_t id = a.integer("cardId");
    const BoardColumn to = read_column(a, "toColumn");
    const double position = a.number("position");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [st, app, id, to, position]() -> Reply {
      {
        auto c = st->db->lock();
        auto card = store::get_board_card(*c, id);
        if (!allowed_column_move(card.column, to)) throw AppError::io("不允许的状态迁移");
        store::set_board_card_column(*c, id, to, position);
      }
      emit_board_changed(app->events(), id);
      return nullptr;
    };
  });
  d.on_sync("board_confirm_card", [](dispatch::Args& a) -> dispatch::SyncBody {
    const int64_t id = a.integer("cardId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [st, app, id]() -> Reply {
      {
        auto c = st->db->lock();
        auto card = store::get_board_card(*c, id);
        if (card.column != BoardColumn::kReview) throw AppError::io("仅待确认卡片可确认完成");
        store::set_board_card_column(*c, id, BoardColumn::kDone, card.position);
      }
      emit_board_changed(app->events(), id);
      return nullptr;
    };
  });
  d.on_sync("board_add_comment", [](dispatch::Args& a) -> dispatch::SyncBody {
    const int64_t id = a.integer("cardId");
    const std::string body = trimmed(a.text("body"));
    const bool to_pending = a.flag("moveToPending");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [st, app, id, body, to_pending]() -> Reply {
      if (body.empty()) throw AppError::io("评论不能为空");
      store::BoardCardComment comment;
      {
        auto c = st->db->lock();
        // The comment, the card's lookup and its move stand or fall together.
        store::in_transaction(*c, [&] {
          comment = store::add_board_comment(*c, id, body);
          auto card = store::get_board_card(*c, id);
          if (to_pending && card.column != BoardColumn::kInProgress) {
            store::set_board_card_column(*c, id, BoardColumn::kPending, card.position);
          }
        });
      }
      emit_board_changed(app->events(), id);
      return store::board_comment_to_json(comment);
    };
  });
  d.on_read("board_list_comments", [](dispatch::Args& a) -> dispatch::SyncBody {
    const int64_t id = a.integer("cardId");
    auto st = a.state_ptr<state::AppState>("state");
    return [st, id]() -> Reply {
      auto c = st->db->read();
      auto out = ordered_json::array();
      for (const auto& m : store::list_board_comments(*c, id)) out.push_back(store::board_comment_to_json(m));
      return out;
    };
  });
  d.on_read("board_search_cards", [](dispatch::Args& a) -> dispatch::SyncBody {
    const std::string query = trimmed(a.text("query"));
    auto st = a.state_ptr<state::AppState>("state");
    return [st, query]() -> Reply {
      if (query.empty()) return nlohmann::json::array();
      auto c = st->db->read();
      return nlohmann::json(store::search_board_cards(*c, query));
    };
  });
  d.on_sync("board_add_dependency", [](dispatch::Args& a) -> dispatch::SyncBody {
    const int64_t id = a.integer("cardId");
    const int64_t dep = a.integer("dependsOnCardId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [st, app, id, dep]() -> Reply {
      {
        auto c = st->db->lock();
        store::get_board_card(*c, id);
        store::get_board_card(*c, dep);
        store::add_board_card_dependency(*c, id, dep);
      }
      emit_board_changed(app->events(), id);
      return nullptr;
    };
  });
  d.on_sync("board_remove_dependency", [](dispatch::Args& a) -> dispatch::SyncBody {
    const int64_t id = a.integer("cardId");
    const int64_t dep = a.integer("dependsOnCardId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [st, app, id, dep]() -> Reply {
      {
        auto c = st->db->lock();
        store::remove_board_card_dependency(*c, id, dep);
      }
      emit_board_changed(app->events(), id);
      return nullptr;
    };
  });
  d.on_async("board_delete_card", [](dispatch::Args& a) -> dispatch::AsyncBody {
    const int64_t id = a.integer("cardId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [st, app, id]() -> asio::awaitable<Reply> {
      store::BoardCard card;
      std::optional<std::string> workspace;
      std::optional<int64_t> task;
      {
        auto c = st->db->lock();
        card = store::get_board_card(*c, id);
        for (const auto& w : store::list_workspaces(*c)) {
          if (w.id == card.workspace_id) workspace = w.path;
        }
        task = store::delete_board_card(*c, id);
      }
      if (task) {
        try {
          co_await task_cmds::stop_task(app, st, *task);
        } catch (const std::exception& e) {
          log_line("[board]", "task " + std::to_string(*task) + " of a deleted card not stopped: " + e.what());
        }
        try {
          auto c = st->db->lock();
          store::delete_task(*c, *task);
        } catch (const std::exception& e) {
          log_line("[board]", "task " + std::to_string(*task) + " of a deleted card not deleted: " + e.what());
        }
      }
      if (card.task_worktree_path && workspace && own_card_worktree(*workspace, *card.task_worktree_path)) {
        try {
          git::remove_worktree(*workspace, *card.task_worktree_path, true);
        } catch (const std::exception& e) {
          log_line("[board]", "worktree of card " + std::to_string(id) + " not removed: " + e.what());
        }
      }
      emit_board_changed(app->events(), id);
      co_return Reply(nullptr);
    };
  });
}

}  // namespace tw::board
