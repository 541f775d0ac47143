// The terminal and TUI commands, and the wiring that lends the TUI guard and the terminal
// kills to the task commands, the configuration commands and the worktree removal.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "features/terminals/terminals.h"
#include "git/git.h"
#include "tasks/lifecycle/task_cmds.h"
#include "tasks/send/send.h"
#include "tasks/settings/config_cmds.h"

namespace tw::terminals {

using nlohmann::ordered_json;

namespace {

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void install(dispatch::App& app) {
  if (app.try_state<TuiContext>()) return;
  TerminalEnv env;
  env.events = &app.events();
  env.executor = app.io().get_executor();
  env.guard = app.try_state<platform::OrphanGuard>();
  auto terminals = std::make_shared<TerminalRegistry>(std::move(env));
  auto tui = std::make_shared<TuiState>();
  app.manage(terminals);
  app.manage(tui);
  auto ctx = std::make_shared<TuiContext>();
  ctx->app = &app;
  ctx->terminals = terminals;
  ctx->tui = tui;
  ctx->now_ms = wall_ms;
  app.manage(ctx);

  // The guard: sends, stops, forks and restores refuse a task the TUI mode holds.
  auto holds = [tui](int64_t task_id) { return tui->holds(task_id); };
  if (!app.try_state<send::SendHooks>()) app.manage(std::make_shared<send::SendHooks>());
  app.try_state<send::SendHooks>()->tui_holds_task = holds;
  if (!app.try_state<task_cmds::TaskCmdsHooks>()) app.manage(std::make_shared<task_cmds::TaskCmdsHooks>());
  app.try_state<task_cmds::TaskCmdsHooks>()->tui_holds_task = holds;

  // Configuration changes and deletion end the TUI mode; removing a workspace its terminals.
  dispatch::App* a = &app;
  auto& config = config_cmds::hooks(app);
  config.end_task_tui_if_active = [a](int64_t task_id) { end_task_tui_if_active(tui_context(*a), task_id); };
  config.kill_workspace_terminals = [terminals](int64_t ws_id) { kill_workspace_terminals(*terminals, ws_id); };

  if (!app.try_state<git::GitHooks>()) app.manage(std::make_shared<git::GitHooks>());
  app.try_state<git::GitHooks>()->kill_terminals_under_path = [terminals](const std::string& path) {
    kill_terminals_under_path(*terminals, path);
  };
}

void kill_all_terminals(dispatch::App& app) {
  if (auto reg = app.try_state<TerminalRegistry>()) kill_all_terminals(*reg);
}

void register_commands(dispatch::Dispatcher& d) {
  d.on_sync("terminal_spawn", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t ws_id = a.integer("wsId");
    std::string cwd = a.text("cwd");
    uint16_t cols = a.u16("cols");
    uint16_t rows = a.u16("rows");
    auto reg = a.state_ptr<TerminalRegistry>("registry");
    return [=]() -> dispatch::Reply { return spawn_shell_pty(*reg, ws_id, cwd, cols, rows); };
  });
  d.on_sync("terminal_write", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    std::string data = a.text("dataBase64");
    auto reg = a.state_ptr<TerminalRegistry>("registry");
    return [=]() -> dispatch::Reply {
      reg->write_base64(id, data);
      return nullptr;
    };
  });
  d.on_sync("terminal_resize", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    uint16_t cols = a.u16("cols");
    uint16_t rows = a.u16("rows");
    auto reg = a.state_ptr<TerminalRegistry>("registry");
    return [=]() -> dispatch::Reply {
      reg->resize(id, cols, rows);
      return nullptr;
    };
  });
  d.on_sync("terminal_kill", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto reg = a.state_ptr<TerminalRegistry>("registry");
    return [=]() -> dispatch::Reply {
      kill_terminal_async(*reg, id);
      return nullptr;
    };
  });
  d.on_sync("terminal_list", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t ws_id = a.integer("wsId");
    auto reg = a.state_ptr<TerminalRegistry>("registry");
    return [=]() -> dispatch::Reply {
      ordered_json out = ordered_json::array();
      for (auto& info : reg->list(ws_id)) out.push_back(std::move(info));
      return out;
    };
  });

  d.on_sync("task_tui_attach", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t task_id = a.integer("taskId");
    auto ctx = a.state_ptr<TuiContext>("tuiState");
    return [=]() -> dispatch::Reply { return task_tui_attach(*ctx, task_id); };
  });
  d.on_sync("task_tui_detach", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t task_id = a.integer("taskId");
    auto ctx = a.state_ptr<TuiContext>("tuiState");
    return [=]() -> dispatch::Reply {
      task_tui_detach(*ctx, task_id);
      return nullptr;
    };
  });
  d.on_sync("task_tui_status", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t task_id = a.integer("taskId");
    auto ctx = a.state_ptr<TuiContext>("tuiState");
    return [=]() -> dispatch::Reply { return task_tui_status(*ctx, task_id); };
  });
  d.on_async("task_tui_start", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t task_id = a.integer("taskId");
    uint16_t cols = a.u16("cols");
    uint16_t rows = a.u16("rows");
    auto ctx = a.state_ptr<TuiContext>("tuiState");
    return [=]() -> boost::asio::awaitable<dispatch::Reply> {
      ordered_json reply = co_await task_tui_start(*ctx, task_id, cols, rows);
      co_return dispatch::Reply(reply);
    };
  });
  d.on_async("task_tui_stop", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t task_id = a.integer("taskId");
    auto ctx = a.state_ptr<TuiContext>("tuiState");
    return [=]() -> boost::asio::awaitable<dispatch::Reply> {
      task_tui_stop(*ctx, task_id);
      co_return dispatch::Reply(nullptr);
    };
  });
}

}  // namespace tw::terminals
