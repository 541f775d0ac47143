// The Claude Code driver's place in the application: the process driver with its idle
// reaper, the hooks it borrows, and its registration for Claude Code and Qoder.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_config/plugins/family.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/claude/claude.h"
#include "git/checkpoint.h"

namespace tw::claude {

void install(dispatch::App& app) {
  auto st = app.try_state<state::AppState>();
  if (!st || !st->db) {
    log_line("[claude]", "AppState not ready: the Claude Code driver is not started");
    return;
  }
  auto emitter = app.try_state<session::TaskEventEmitter>();
  if (!emitter) {
    log_line("[claude]", "no task event emitter: the Claude Code driver is not started");
    return;
  }
  if (!app.try_state<ClaudeHooks>()) app.manage(std::make_shared<ClaudeHooks>());
  if (!driver::find_driver(app, CliKind::kClaude)) {
    auto agent = std::make_shared<ClaudeAgent>();
    driver::registry(app).add(CliKind::kClaude, agent);
    driver::registry(app).add(CliKind::kQoder, agent);
  }
  if (app.try_state<ClaudeDriver>()) return;

  DriverServices s;
  s.app = &app;
  s.store = *st->db;
  s.emitter = emitter.get();
  s.guard = app.try_state<platform::OrphanGuard>();
  s.plugin_generation = &plugins::plugin_generation();
  const std::filesystem::path data_dir = st->data_dir;
  s.capture_checkpoint = [data_dir](int64_t task_id, const std::string& cwd, uint32_t ordinal) {
    return git::capture_code_checkpoint(data_dir, task_id, cwd, ordinal, true);
  };
  // The paired devices' share of bgtask/changed: the bridge is built after the drivers,
  // so the slot asks the listeners at every change.
  s.bridge_push_bg_task_changed = [listeners = agent_io::bg_task_listeners(app)](const Json& payload) {
    listeners->notify(payload);
  };
  auto driver = ClaudeDriver::create(std::move(s));
  app.manage(driver);
  asio::co_spawn(app.io(), driver->reap_idle_claude_processes(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log_line("[claude]", std::string("idle reaper ended: ") + err.what());
    } catch (...) {
      log_line("[claude]", "idle reaper ended");
    }
  });
}

}  // namespace tw::claude
