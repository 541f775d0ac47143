// The TUI mode of a task: its registry, the guard other commands ask, attach, detach and
// status, the drain that ends an idle detached terminal, the launch and the end.
#include <condition_variable>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "features/terminals/terminals.h"
#include "store/enums.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::terminals {

namespace asio = boost::asio;
using nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------
// Registry

bool TuiState::holds(int64_t task_id) {
  std::lock_guard lock(mu_);
  return entries_.count(task_id) != 0;
}

std::optional<TuiEntry> TuiState::get(int64_t task_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(task_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void TuiState::insert(int64_t task_id, std::string terminal_id, bool permission_degraded) {
  std::lock_guard lock(mu_);
  entries_[task_id] = TuiEntry{std::move(terminal_id), 0, TuiPhase::kActive, permission_degraded};
}

bool TuiState::reserve(int64_t task_id, bool permission_degraded) {
  std::lock_guard lock(mu_);
  return entries_.try_emplace(task_id, TuiEntry{{}, 0, TuiPhase::kActive, permission_degraded}).second;
}

std::optional<std::pair<std::string, uint64_t>> TuiState::set_state(int64_t task_id, TuiPhase state) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(task_id);
  if (it == entries_.end()) return std::nullopt;
  it->second.state = state;
  ++it->second.generation;
  return std::make_pair(it->second.terminal_id, it->second.generation);
}

std::optional<TuiEntry> TuiState::remove(int64_t task_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(task_id);
  if (it == entries_.end()) return std::nullopt;
  TuiEntry e = std::move(it->second);
  entries_.erase(it);
  return e;
}

TuiContext tui_context(dispatch::App& app) {
  auto ctx = app.try_state<TuiContext>();
  if (!ctx) throw AppError::internal("terminal mode not installed");
  return *ctx;
}

// ---------------------------------------------------------------------------------------
// Events and the end

namespace {

void emit_tui(const TuiContext& ctx, int64_t task_id, std::string_view state, const std::string& terminal_id,
              bool degraded) {
  ordered_json p;
  p["taskId"] = task_id;
  p["state"] = state;
  p["terminalId"] = terminal_id;
  p["permissionDegraded"] = degraded;
  try {
    ctx.app->events().emit_ordered("task/tui", p);
  } catch (const std::exception& e) {
    log_line("[terminal]", std::string("task/tui not sent: ") + e.what());
  }
}

// Holds the exit handling of a just-started terminal until its registration is complete.
struct StartGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
};

}  // namespace

namespace {

// Ends the terminal before the session is looked at: a CLI still dying could write its
// transcript after the look, and a session the CLI did write would then be given up.
void kill_now(const TuiContext& ctx, const std::string& terminal_id) {
  if (terminal_id.empty()) return;
  if (auto t = ctx.terminals->take(terminal_id)) kill_process_tree(std::move(t));
}

}  // namespace

void finish_task_tui(const TuiContext& ctx, int64_t task_id) {
  // 1. Whoever removes the entry does the work, once.
  auto entry = ctx.tui->remove(task_id);
  if (!entry) return;
  // 2. Released without a kill: the caller started one, or the process has ended.
  if (!entry->terminal_id.empty()) {
    if (auto t = ctx.terminals->take(entry->terminal_id)) kill_process_tree(std::move(t));
  }
  // 3. The family looks at what the CLI left of the session.
  try {
    auto st = ctx.app->try_state<state::AppState>();
    if (st && st->db) {
      std::optional<store::Task> task;
      std::optional<store::Workspace> ws;
      {
        auto c = st->db->lock();
        task = store::get_task(*c, task_id);
        for (auto& w : store::list_workspaces(*c)) {
          if (w.id == task->workspace_id) ws = std::move(w);
        }
      }
      if (ws) {
        if (auto driver = driver::find_driver(*ctx.app, task->cli_kind)) driver->tui_ended(*st, *task, *ws);
      }
    }
  } catch (const std::exception&) {
    // The end is reported whatever the store says.
  }
  // 4.
  emit_tui(ctx, task_id, "exited", entry->terminal_id, entry->permission_degraded);
}

void end_task_tui_if_active(const TuiContext& ctx, int64_t task_id) {
  auto entry = ctx.tui->get(task_id);
  if (!entry) return;
  kill_now(ctx, entry->terminal_id);
  finish_task_tui(ctx, task_id);
}

std::pair<std::string, bool> start_tui_terminal(const TuiContext& ctx, int64_t task_id, int64_t ws_id,
                                                const platform::PtyCommand& command, bool permission_degraded,
                                                uint16_t cols, uint16_t rows) {
  auto gate = std::make_shared<StartGate>();
  TuiContext copy = ctx;
  auto on_exit = [copy, gate, task_id] {
    gate->wait();
    finish_task_tui(copy, task_id);
  };
  // The gate opens however this ends, so an exit handler never waits forever.
  struct Opener {
    StartGate& g;
    ~Opener() { g.release(); }
  } opener{*gate};
  auto entry = spawn_command_pty(*ctx.terminals, ws_id, command, cols, rows, task_id, on_exit);
  std::string id = entry->id;
  ctx.terminals->insert(std::move(entry));
  ctx.tui->insert(task_id, id, permission_degraded);
  emit_tui(ctx, task_id, "active", id, permission_degraded);
  return {id, permission_degraded};
}

// ---------------------------------------------------------------------------------------
// Attach, detach, status, drain

ordered_json task_tui_attach(const TuiContext& ctx, int64_t task_id) {
  ordered_json dead;
  dead["alive"] = false;
  dead["terminalId"] = nullptr;
  dead["permissionDegraded"] = false;
  auto changed = ctx.tui->set_state(task_id, TuiPhase::kActive);
  if (!changed || !ctx.terminals->contains(changed->first)) return dead;
  auto entry = ctx.tui->get(task_id);
  const bool degraded = entry && entry->permission_degraded;
  emit_tui(ctx, task_id, "active", changed->first, degraded);
  ordered_json out;
  out["alive"] = true;
  out["terminalId"] = changed->first;
  out["permissionDegraded"] = degraded;
  return out;
}

bool drain_tui_check(const TuiContext& ctx, int64_t task_id, uint64_t generation) {
  auto entry = ctx.tui->get(task_id);
  if (!entry || entry->state != TuiPhase::kDraining || entry->generation != generation) return false;
  auto last = ctx.terminals->last_output(entry->terminal_id);
  if (!last) return false;
  const int64_t now = ctx.now_ms ? ctx.now_ms() : 0;
  if (now - *last < ctx.drain_quiet_ms) return true;
  kill_now(ctx, entry->terminal_id);
  finish_task_tui(ctx, task_id);
  return false;
}

namespace {

asio::awaitable<void> drain_tui_until_quiet(TuiContext ctx, int64_t task_id, uint64_t generation) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  do {
    timer.expires_after(ctx.drain_poll);
    co_await timer.async_wait(asio::use_awaitable);
  } while (drain_tui_check(ctx, task_id, generation));
}

}  // namespace

void task_tui_detach(const TuiContext& ctx, int64_t task_id) {
  auto changed = ctx.tui->set_state(task_id, TuiPhase::kDraining);
  if (!changed) return;
  auto entry = ctx.tui->get(task_id);
  emit_tui(ctx, task_id, "draining", changed->first, entry && entry->permission_degraded);
  asio::co_spawn(ctx.app->io(), drain_tui_until_quiet(ctx, task_id, changed->second), [task_id](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log_line("[terminal]", "drain of task " + std::to_string(task_id) + " failed: " + ex.what());
    }
  });
}

ordered_json task_tui_status(const TuiContext& ctx, int64_t task_id) {
  auto entry = ctx.tui->get(task_id);
  if (!entry) return nullptr;
  ordered_json out;
  out["state"] = entry->state == TuiPhase::kDraining ? "draining" : "active";
  out["terminalId"] = entry->terminal_id;
  out["permissionDegraded"] = entry->permission_degraded;
  return out;
}

// ---------------------------------------------------------------------------------------
// Start and stop

namespace {

asio::awaitable<ordered_json> build_tui_launch(TuiContext ctx, int64_t task_id, uint16_t cols, uint16_t rows) {
  auto st = ctx.app->try_state<state::AppState>();
  if (!st || !st->db) throw AppError::internal("app state not ready");
  // 1. The task and its workspace.
  store::Task task;
  std::optional<store::Workspace> ws;
  {
    auto c = st->db->lock();
    task = store::get_task(*c, task_id);
    for (auto& w : store::list_workspaces(*c)) {
      if (w.id == task.workspace_id) ws = std::move(w);
    }
  }
  if (!ws) throw AppError::not_found("workspace");
  // 2. The family decides whether and how its CLI takes the session over.
  auto driver = driver::find_driver(*ctx.app, task.cli_kind);
  if (!driver) throw AppError::invalid(std::string(store::to_wire(task.cli_kind)) + " 尚未支持 TUI 模式");
  driver::TuiLaunch launch = co_await driver->prepare_tui_launch(*ctx.app, *st, task, *ws);
  std::pair<std::string, bool> started;
  try {
    started = start_tui_terminal(ctx, task_id, task.workspace_id, launch.command, launch.permission_degraded, cols,
                                 rows);
  } catch (...) {
    if (launch.undo) {
      try {
        launch.undo();
      } catch (const std::exception& e) {
        log_line("[terminal]", std::string("the failed launch not undone: ") + e.what());
      }
    }
    throw;
  }
  ordered_json out;
  out["terminalId"] = started.first;
  out["permissionDegraded"] = started.second;
  co_return out;
}

}  // namespace

asio::awaitable<ordered_json> task_tui_start(TuiContext ctx, int64_t task_id, uint16_t cols, uint16_t rows) {
  if (!ctx.tui->reserve(task_id, false)) throw AppError::invalid("任务已处于终端模式");
  try {
    co_return co_await build_tui_launch(ctx, task_id, cols, rows);
  } catch (...) {
    // Only the placeholder goes: an entry with a terminal belongs to a started TUI.
    if (auto entry = ctx.tui->get(task_id); entry && entry->terminal_id.empty()) ctx.tui->remove(task_id);
    throw;
  }
}

void task_tui_stop(const TuiContext& ctx, int64_t task_id) {
  auto entry = ctx.tui->get(task_id);
  if (!entry) return;
  kill_now(ctx, entry->terminal_id);
  finish_task_tui(ctx, task_id);
}

}  // namespace tw::terminals
