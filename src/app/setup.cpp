#include "app/setup.h"

#include <iostream>

#include "bootstrap/bootstrap.h"
#include "resume_watch/resume_watch.h"
#include "session/session.h"
#include "claude/claude.h"
#include "commands/config/config_cmds.h"
#include "commands/task_cmds/task_cmds.h"
#include "cli_path/cli_path.h"
#include "commands/send/send.h"
#include "pi/pi.h"
#include "core/core.h"
#include "default_workspace/default_workspace.h"
#include "keepalive/keepalive.h"
#include "open_with/open_with.h"
#include "platform/platform.h"
#include "state/state.h"
#include "store/store.h"

namespace tw::app {

namespace fs = std::filesystem;

namespace {

// Stop, interrupt, deletion and setting changes of Pi tasks reach the Pi driver.
void wire_pi_driver(dispatch::App& app, task_cmds::TaskCmdsHooks& hooks) {
  auto driver = app.try_state<pi::PiDriver>();
  if (!driver) return;
  std::weak_ptr<pi::PiDriver> weak = driver;
  hooks.stop_pi_process = [weak](int64_t id) -> boost::asio::awaitable<void> {
    if (auto d = weak.lock()) co_await d->stop_pi_process(id);
  };
  hooks.pi_interrupt = [weak](int64_t id) -> boost::asio::awaitable<void> {
    if (auto d = weak.lock()) co_await d->interrupt(id);
  };
  auto& config = config_cmds::hooks(app);
  config.stop_pi_process = hooks.stop_pi_process;
  config.invalidate_pi_process = [weak](int64_t id) -> boost::asio::awaitable<void> {
    if (auto d = weak.lock()) co_await d->invalidate_pi_process(id);
  };
}

}  // namespace

SealerSource installation_sealer() {
  std::shared_ptr<platform::SecretBox> box;
  try {
    auto config = platform::app_config_dir();
    if (!config) throw AppError::internal("no configuration folder");
    platform::SecretServiceClient service;
    box = std::make_shared<platform::SecretBox>(platform::load_or_create_installation_key(*config, &service).key);
  } catch (const std::exception& e) {
    log_line("[secrets]", std::string("installation key unavailable, secrets cannot be saved: ") + e.what());
  }
  SealerSource s;
  s.seal = [box](std::string_view clear) -> std::string {
    if (!box) throw AppError::internal("secret key unavailable");
    return box->seal(clear);
  };
  s.open = [box](std::string_view stored) -> std::optional<std::string> {
    if (!platform::SecretBox::is_sealed(stored)) return std::nullopt;
    if (!box) throw AppError::internal("secret key unavailable");
    return box->open(stored);
  };
  return s;
}

SetupResult app_setup(dispatch::App& app, const LaunchOptions& opts, const fs::path& exe) {
  SetupResult result;
  auto step = [&](const char* name, auto&& body) {
    result.steps.emplace_back(name);
    body();
  };

  // Data directory: the legacy bootstrap copy, the override, the folder itself (0700).
  fs::path data_dir;
  step("data_dir", [&] {
    // Without a home there is no data directory; going on would put the database in
    // whatever folder the program was started from.
    std::optional<bootstrap::AppFolders> folders;
    try {
      folders = bootstrap::AppFolders::from_environment();
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      std::_Exit(1);
    }
    try {
      data_dir = bootstrap::prepare_data_dir(*folders);
    } catch (const std::exception& e) {
      log_line("[startup]", std::string("data directory unavailable: ") + e.what());
    }
  });

  step("relay_sessions", [&] {
    // Sessions of relayed Codex launches live under the relay's own Codex home.
    if (!data_dir.empty()) session::set_codex_relay_sessions_dir(data_dir / "codex-relay-home" / "sessions");
  });

  step("git_on_path", [&] {
    if (!data_dir.empty()) cli_path::ensure_git_on_path(data_dir / "deps");
  });

  step("orphan_guard", [&] {
    // OrphanGuard::start prints its own "[orphan_guard]" line when the guardian fails.
    auto guard = platform::OrphanGuard::start();
    app.manage(guard);
    // After the guardian has left: it must not become our child. From here on, what an
    // agent's tools leave behind comes back to us and is reaped.
    app.manage(std::shared_ptr<platform::ChildReaper>(platform::ChildReaper::start(guard->instance())));
  });

  step("legacy_database", [&] {
    try {
      // Earlier installations kept their folders beside ours, in the data home.
      store::migrate_legacy_database(data_dir, platform::xdg_data_home());
    } catch (const std::exception& e) {
      log_line("[migrate]", std::string("failed (non-fatal, new install will be empty): ") + e.what());
    }
  });

  std::shared_ptr<store::StoreHandle> db;
  step("open_store", [&] {
    try {
      auto sealer = installation_sealer();
      store::StoreOptions o;
      o.sealer.seal = sealer.seal;
      o.sealer.open = sealer.open;
      db = std::make_shared<store::StoreHandle>(store::StoreHandle::open(data_dir / "tarnwheel.db", o));
    } catch (const AppError& e) {
      std::cerr << "open store: " << e.diagnostic() << std::endl;
      std::_Exit(101);
    } catch (const std::exception& e) {
      std::cerr << "open store: " << e.what() << std::endl;
      std::_Exit(101);
    }
  });

  step("reset_running", [&] {
    try {
      auto n = store::reset_running_to_idle(*db->lock());
      if (n != 0) log_line("[startup]", "reset " + std::to_string(n) + " orphaned running task(s) to idle");
    } catch (const std::exception& e) {
      log_line("[startup]", std::string("reset_running_to_idle failed: ") + e.what());
    }
  });

  step("seed_workspaces", [&] { default_workspace::seed_workspaces_on_startup(*db->lock(), data_dir); });

  step("app_state", [&] {
    auto st = std::make_shared<state::AppState>();
    st->db = db;
    st->data_dir = data_dir;
    try {
      st->attachment_dir = bootstrap::resolve_attachment_dir();
    } catch (const std::exception& e) {
      log_line("[startup]", std::string("attachment directory unavailable: ") + e.what());
    }
    app.manage(st);
  });

  // The per-task event emitter, the Claude Code driver (with its idle reaper) and the Pi
  // driver.
  step("send_driver", [&] {
    send::install(app);
    // Stop and interrupt of Claude Code and Qoder tasks go through the driver.
    if (auto driver = app.try_state<claude::ClaudeDriver>()) {
      auto hooks = std::make_shared<task_cmds::TaskCmdsHooks>();
      std::weak_ptr<claude::ClaudeDriver> weak = driver;
      hooks->stop_claude_process =
          [weak](int64_t id) -> boost::asio::awaitable<std::optional<std::set<std::string>>> {
        auto d = weak.lock();
        if (!d) co_return std::nullopt;
        co_return co_await d->stop_claude_process(id);
      };
      hooks->claude_interrupt = [weak](int64_t id) -> boost::asio::awaitable<void> {
        auto d = weak.lock();
        if (d) co_await d->claude_interrupt(id);
      };
      app.manage(hooks);
      // Deleting a task or removing a workspace ends the task's Claude Code or Qoder process.
      // A changed launch setting needs no hook: the driver compares on the next send.
      config_cmds::hooks(app).stop_claude_process = [weak](int64_t id) -> boost::asio::awaitable<void> {
        if (auto d = weak.lock()) co_await d->stop_claude_process(id);
      };
      wire_pi_driver(app, *hooks);
    }
  });

  step("keepalive", [&] {
    auto keep = std::make_shared<keepalive::KeepAlive>(keepalive::make_logind_backend());
    app.manage(keep);
    bool on = true;  // an unreadable setting counts as on
    try {
      on = store::get_keepalive_on_screen_off(*db->lock());
    } catch (const std::exception&) {
    }
    keep->set_enabled_state(on);
  });

  step("resume_watch", [&] { resume_watch::spawn_resume_watch(app); });

  step("open_with", [&] {
    auto files = open_with::open_with_files_from_args(opts.args, exe);
    if (auto pending = app.try_state<open_with::PendingOpenFiles>(); pending && !files.empty()) {
      pending->collect(files);
    }
  });
  return result;
}

}  // namespace tw::app
