#include "app/setup.h"

#include <boost/asio/io_context.hpp>

#include "app/app.h"
#include "app/families.h"

#include <charconv>
#include <cstdlib>
#include <future>
#include <iostream>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/agent_io/bg_task.h"
#include "drivers/driver/driver.h"
#include "drivers/launch/cli_path.h"
#include "features/board/board.h"
#include "features/bridge/bridge.h"
#include "features/default_workspace/default_workspace.h"
#include "features/deps/deps.h"
#include "features/group_chat/group_chat.h"
#include "features/keepalive/keepalive.h"
#include "features/open_with/open_with.h"
#include "features/providers/oauth_login/oauth_login.h"
#include "features/resume_watch/resume_watch.h"
#include "features/scheduler/scheduler.h"
#include "features/terminals/terminals.h"
#include "features/voice/voice.h"
#include "git/run_git.h"
#include "git/watch.h"
#include "platform/bootstrap.h"
#include "platform/child_reaper.h"
#include "platform/folders.h"
#include "platform/orphan_guard.h"
#include "platform/path_settling.h"
#include "platform/secrets.h"
#include "platform/strays.h"
#include "session/display_event.h"
#include "session/emitter.h"
#include "session/segments.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/settings.h"
#include "store/tasks.h"
#include "tasks/lifecycle/task_cmds.h"
#include "tasks/respond/respond.h"
#include "tasks/send/send.h"
#include "tasks/settings/config_cmds.h"

namespace tw::app {

namespace fs = std::filesystem;

namespace {

// The store, or the end of the process with the reason: nothing works without it.
std::shared_ptr<store::StoreHandle> open_store(const fs::path& data_dir,
                                               const SealerSource* early_sealer) {
  try {
    auto sealer = early_sealer ? *early_sealer : installation_sealer();
    store::StoreOptions o;
    o.sealer.seal = sealer.seal;
    o.sealer.open = sealer.open;
    // The page can load while every page of the file is read; what the check finds
    // ends the start as a refusal at the open does, and nothing was written meanwhile.
    o.on_damage = [](const AppError& e) {
      std::cerr << "open store: " << e.diagnostic() << std::endl;
      std::_Exit(101);
    };
    // A first start's bridge identity goes into the new store as it is made, instead of
    // a commit of its own in the bridge step.
    o.new_store_rows = [](store::Conn& c) { bridge::BridgeManager::store_new_identity(c); };
    return std::make_shared<store::StoreHandle>(
        store::StoreHandle::open(data_dir / "tarnwheel.db", o));
  } catch (const AppError& e) {
    std::cerr << "open store: " << e.diagnostic() << std::endl;
    std::_Exit(101);
  } catch (const std::exception& e) {
    std::cerr << "open store: " << e.what() << std::endl;
    std::_Exit(101);
  }
}

void install_app_state(dispatch::App& app, const std::shared_ptr<store::StoreHandle>& db,
                       const fs::path& data_dir) {
  auto st = std::make_shared<state::AppState>();
  st->db = db;
  st->data_dir = data_dir;
  try {
    st->attachment_dir = bootstrap::resolve_attachment_dir();
  } catch (const std::exception& e) {
    log_line("[startup]", std::string("attachment directory unavailable: ") + e.what());
  }
  app.manage(st);
  // Configuration commands start the same CLI a task would: the one set in Settings.
  cli_path::set_configured_cli_paths(
      [weak = std::weak_ptr<store::StoreHandle>(db)](std::string_view kind) {
        std::optional<std::string> path;
        auto family = store::enum_from_wire<store::CliKind>(kind);
        if (auto handle = weak.lock(); handle && family)
          path = store::get_cli_path(*handle->lock(), *family);
        return path;
      });
}

void install_families(dispatch::App& app, const std::vector<driver::FamilyDescription>& families) {
  send::install(app);
  driver::FamilyServices services;
  services.send_proxy = [](dispatch::App& a) { return send::global_proxy_for_send(a); };
  services.dependency_proxy = [](dispatch::App& a,
                                 std::string_view id) -> std::optional<driver::DependencyProxy> {
    auto st = a.try_state<state::AppState>();
    if (!st) return std::nullopt;
    std::optional<deps::ProxyEnv> env = deps::dependency_proxy_env(*st, id);
    if (!env || !env->url) return std::nullopt;
    return driver::DependencyProxy{*env->url, env->extra_no_proxy.value_or("")};
  };
  for (const auto& f : families)
    if (f.install) f.install(app, services);
  // Each family's own settings on a task row, which the settings commands and a paired
  // device's changes ask without a live driver.
  for (const auto& f : families)
    if (f.settings) driver::family_settings(app).add(f.kind, f.settings());
  // The subscription logins the provider login commands ask without a live driver.
  install_logins(app, families);
  // The task commands' slots for the terminal mode, filled when it is there.
  app.manage(std::make_shared<task_cmds::TaskCmdsHooks>());
  // The dependency manager lends every send the machine's proxy (detected afresh at
  // each call).
  app.manage(std::make_shared<send::GlobalProxySource>(
      send::GlobalProxySource{[] { return deps::detect_system_proxy(); }}));
}

void wire_group_chat(dispatch::App& app, const std::shared_ptr<store::StoreHandle>& db) {
  dispatch::App* a = &app;
  group_chat::GroupChatServices services;
  services.send = [a](int64_t task_id, std::string prompt) -> boost::asio::awaitable<void> {
    auto st = a->try_state<state::AppState>();
    if (!st) throw AppError::internal("AppState unavailable");
    std::vector<session::MessagePart> parts{session::seg::Text{std::move(prompt)}};
    co_await send::send_message_inner(*a, *st, task_id, parts, {}, std::nullopt);
  };
  services.allow_permission = [a](int64_t task_id,
                                  std::string request_id) -> boost::asio::awaitable<void> {
    co_await respond::respond_permission_inner(*a, task_id, std::move(request_id), "allow",
                                               std::nullopt, std::nullopt, std::nullopt);
  };
  services.stop_task = [a](int64_t task_id) -> boost::asio::awaitable<void> {
    auto st = a->try_state<state::AppState>();
    if (!st) co_return;
    co_await task_cmds::stop_task(a, st, task_id);
  };
  services.start_afresh = [a](int64_t task_id) -> boost::asio::awaitable<void> {
    auto st = a->try_state<state::AppState>();
    if (!st) co_return;
    store::CliKind family;
    {
      auto c = st->db->lock();
      family = store::get_task(*c, task_id).cli_kind;
    }
    if (auto d = tw::driver::find_driver(*a, family))
      co_await d->start_afresh(*a, *st, {task_id, family});
  };
  auto manager = group_chat::install_group_chat(app, db, std::move(services));
  if (auto emitter = app.try_state<session::TaskEventEmitter>()) {
    std::weak_ptr<group_chat::GroupChatManager> weak = manager;
    auto hook = [weak](std::string_view task_id, const session::DisplayEvent& event) {
      if (auto m = weak.lock()) group_chat::group_on_task_event(*m, task_id, event);
    };
    emitter->set_consumer(&session::TaskEventConsumers::group_chat, std::move(hook));
  }
}

void install_bridge(dispatch::App& app, const std::shared_ptr<store::StoreHandle>& db) {
  auto st = app.try_state<state::AppState>();
  bridge::BridgeManager::Options o;
  o.store = db;
  o.executor = app.io().get_executor();
  o.online = st ? &st->bridge_online : nullptr;
  o.default_relay_url = bridge::default_relay_url(platform::app_config_dir());
  if (auto keep = app.try_state<keepalive::KeepAlive>()) {
    std::weak_ptr<keepalive::KeepAlive> weak = keep;
    o.relay_activity = [weak](bool active) {
      if (auto k = weak.lock()) k->set_activity(false, active);
    };
  }
  o.device_families = driver::each_family_settings(app);
  auto manager = bridge::BridgeManager::create(std::move(o));
  app.manage(manager);
  EventSink* events = &app.events();
  manager->set_emitter([events](const std::string& name, const nlohmann::json& payload) {
    events->emit(name, payload);
  });
  auto hooks = app.try_state<resume_watch::ResumeWatchHooks>();
  if (!hooks) {
    hooks = std::make_shared<resume_watch::ResumeWatchHooks>();
    app.manage(hooks);
  }
  std::weak_ptr<bridge::BridgeManager> weak = manager;
  hooks->bridge_restart_relay = [weak](state::AppState&) {
    if (auto m = weak.lock()) m->restart_relay();
  };
  // Devices' requests, and the news of the tasks they have open.
  bridge::install_request_dispatch(*manager, &app);
  if (auto emitter = app.try_state<session::TaskEventEmitter>()) {
    auto hook = [weak](std::string_view task_id, const session::DisplayEvent& event) {
      auto m = weak.lock();
      int64_t id = 0;
      if (!m ||
          std::from_chars(task_id.data(), task_id.data() + task_id.size(), id).ec != std::errc())
        return;
      bridge::bridge_push_task_event(*m, id, event);
    };
    emitter->set_consumer(&session::TaskEventConsumers::bridge, std::move(hook));
  }
  config_cmds::hooks(app).bridge_push_task_updated = [weak](int64_t task_id) {
    if (auto m = weak.lock()) bridge::bridge_push_task_updated(*m, task_id);
  };
  agent_io::bg_task_listeners(app)->set_bridge([weak](const nlohmann::json& payload) {
    auto m = weak.lock();
    if (!m) return;
    if (auto change = bridge::bg_task_event_from_json(payload))
      bridge::bridge_push_bg_task_changed(*m, *change);
  });
  manager->restart_relay();
}

void install_board(dispatch::App& app) {
  board::install(app);
  dispatch::App* a = &app;
  app.try_state<board::BoardHooks>()->task_has_pending_interaction =
      [a](int64_t task_id, std::optional<store::CliKind> family) {
        if (auto st = a->try_state<state::AppState>(); st && !family) {
          try {
            family = store::get_task(*st->db->lock(), task_id).cli_kind;
          } catch (const std::exception& e) {
            log_line("[board]",
                     "task " + std::to_string(task_id) + " unreadable for its family: " + e.what());
          }
        }
        return driver::pending_interaction(*a, task_id, family).has_value();
      };
}

}  // namespace

SealerSource installation_sealer() {
  // The key is read (or made: a file synced, or the Secret Service asked) beside the
  // store's opening, whose own syncs it would otherwise wait behind; the first secret
  // sealed or opened waits for it.
  // The folder and the bus are looked up in the environment here, not on the key's thread:
  // the login shell's PATH may be being written into the environment meanwhile. Without a
  // session bus the key is its file's (a key recorded in the Secret Service then fails to
  // load, with that reason, as when the service does not answer), and a new one's line in
  // the log says why it went there.
  auto key = std::async(std::launch::async, [config = platform::app_config_dir(),
                                             bus = platform::session_bus_may_exist()]() -> std::shared_ptr<platform::SecretBox> {
               try {
                 if (!config) throw AppError::internal("no configuration folder");
                 platform::SecretServiceClient service;
                 return std::make_shared<platform::SecretBox>(
                     platform::load_or_create_installation_key(
                         *config, bus ? &service : nullptr,
                         bus ? std::string_view{} : platform::kNoSessionBus)
                         .key);
               } catch (const std::exception& e) {
                 log_line("[secrets]", std::string("installation key unavailable, secrets cannot be saved: ") + e.what());
                 return nullptr;
               }
             }).share();
  SealerSource s;
  s.seal = [key](std::string_view clear) -> std::string {
    const auto& box = key.get();
    if (!box) throw AppError::internal("secret key unavailable");
    return box->seal(clear);
  };
  s.open = [key](std::string_view stored) -> std::optional<std::string> {
    if (!platform::SecretBox::is_sealed(stored)) return std::nullopt;
    const auto& box = key.get();
    if (!box) throw AppError::internal("secret key unavailable");
    return box->open(stored);
  };
  return s;
}

SetupResult app_setup(dispatch::App& app, const LaunchOptions& opts, const fs::path& exe,
                      std::shared_ptr<platform::OrphanGuard> early_guard, const SealerSource* early_sealer) {
  SetupResult result;
  const std::vector<driver::FamilyDescription> families = family_descriptions();
  // Each family's CLI and dependency entry, before anything looks a CLI up by its kind.
  register_family_rows(families);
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
    for (const auto& f : families)
      if (f.before_store) f.before_store(data_dir);
  });

  step("git_on_path", [&] {
    // Onto the completed PATH, after the login shell's folders, as it always came.
    if (!data_dir.empty()) platform::when_path_settled([dir = data_dir / "deps"] { cli_path::ensure_git_on_path(dir); });
    // The time limit of the git calls the program makes by itself (a shorter one only where
    // a test asks for one).
    if (const char* v = std::getenv("TARNWHEEL_GIT_TIME_LIMIT_MS")) {
      if (long ms = std::strtol(v, nullptr, 10); ms > 0) git::set_git_auto_time_limit(std::chrono::milliseconds(ms));
    }
  });

  step("orphan_guard", [&] {
    // OrphanGuard::start prints its own "[orphan_guard]" line when the guardian fails.
    auto guard = early_guard ? early_guard : platform::OrphanGuard::start();
    app.manage(guard);
    git::contain_git_children(guard);
    platform::guard_adopted_strays(guard);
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
  step("open_store", [&] { db = open_store(data_dir, early_sealer); });

  step("reset_running", [&] {
    try {
      auto n = store::reset_running_to_idle(*db->lock());
      if (n != 0) log_line("[startup]", "reset " + std::to_string(n) + " orphaned running task(s) to idle");
    } catch (const std::exception& e) {
      log_line("[startup]", std::string("reset_running_to_idle failed: ") + e.what());
    }
  });

  step("mark_interrupted_group_turns", [&] {
    try {
      group_chat::mark_interrupted_group_turns(*db->lock());
    } catch (const std::exception& e) {
      log_line("[startup]", std::string("mark_interrupted_group_turns failed: ") + e.what());
    }
  });

  step("seed_workspaces", [&] {
    // The example's files, repository and commit are finished while the first calls are
    // already served; the command that answers the example's path waits for them.
    auto seeding = std::make_shared<default_workspace::ExampleSeeding>();
    app.manage(seeding);
    seeding->start(db, data_dir);
  });

  step("app_state", [&] { install_app_state(app, db, data_dir); });

  // The per-task event emitter, then every family's driver, each of which registers itself
  // with the driver registry.
  step("send_driver", [&] { install_families(app, families); });

  // The terminal registry and the TUI registry, right after the state and the drivers
  // whose hooks the TUI guard fills.
  step("terminals", [&] { terminals::install(app); });

  // The group chat: its manager, fed every task's display events by the emitter, reaching
  // member tasks through the send entry, the permission answer and the task stop.
  step("group_chat", [&] { wire_group_chat(app, db); });

  step("keepalive", [&] {
    auto keep = std::make_shared<keepalive::KeepAlive>(keepalive::make_logind_backend());
    app.manage(keep);
    bool on = true;  // an unreadable setting counts as on
    try {
      on = store::get_keepalive_on_screen_off(*db->lock());
    } catch (const std::exception&) {
      // An unreadable setting counts as on, as the default does.
    }
    keep->set_enabled_state(on);
  });

  step("bots", [&] { install_bots(app); });
  // The remote bridge: identity and devices now, the relay transport once the app can emit.
  step("bridge", [&] { install_bridge(app, db); });

  step("resume_watch", [&] { resume_watch::spawn_resume_watch(app); });

  // The board: the cards being dispatched, and whether a task waits for the user, which
  // the drivers answer as they do for a paired device. The family comes from the task's
  // row, read here unless the board read it already; an unreadable row leaves only the
  // requests the families hold.
  step("board", [&] { install_board(app); });

  // The schedules' and the board's loop: missed firings skipped and cards left in
  // progress sent to review, then a tick at once and every 15 s (a shorter period only
  // where a test asks for one).
  step("scheduler", [&] {
    scheduler::LoopOptions loop;
    loop.at_start = [](store::Conn& c) { store::recover_in_progress_board_cards(c); };
    loop.after_schedules = [](dispatch::App& a) { return board::board_pass(a); };
    if (const char* v = std::getenv("TARNWHEEL_SCHEDULER_PERIOD_MS")) {
      if (long ms = std::strtol(v, nullptr, 10); ms > 0) loop.period = std::chrono::milliseconds(ms);
    }
    scheduler::start_loop(app, std::move(loop));
  });

  step("commands_watcher", [&] { install_palette(app, families); });

  step("git_watcher", [&] {
    // Watches nothing until the panel's first git_refresh names a folder.
    auto git_state = std::make_shared<git::GitWatchState>();
    app.manage(git_state);
    git::start_git_watcher(app.events(), git_state);
  });

  step("open_with", [&] {
    auto files = open_with::open_with_files_from_args(opts.args, exe);
    if (auto pending = app.try_state<open_with::PendingOpenFiles>(); pending && !files.empty()) {
      pending->collect(files);
    }
  });

  // Once the guardian has left (its forks ran beside the steps above): it must not become
  // our child. From here on, what an agent's tools leave behind comes back to us and is
  // reaped.
  step("child_reaper", [&] {
    auto guard = app.try_state<platform::OrphanGuard>();
    guard->wait_started();
    app.manage(std::shared_ptr<platform::ChildReaper>(platform::ChildReaper::start(guard->instance())));
  });

  // The last managed state: voice mode's download registry.
  step("voice", [&] { app.manage(std::make_shared<voice::VoiceManager>()); });
  return result;
}

}  // namespace tw::app
