// The dsh driver's place in the application: its set-up, its end at exit, and the task
// configuration command that carries a changed model or permission into a live session.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/driver/exit_stop.h"
#include "drivers/dsh/cli.h"
#include "drivers/dsh/dsh.h"
#include "drivers/launch/cli_path.h"
#include "platform/folders.h"

namespace tw::dsh {

namespace asio = boost::asio;

namespace {

// A test drives the answer time-out in milliseconds instead of waiting five minutes.
std::chrono::milliseconds answer_timeout_setting() {
  if (auto v = platform::env_var("TW_DSH_ANSWER_TIMEOUT_MS")) {
    try {
      auto ms = std::stoll(*v);
      if (ms > 0) return std::chrono::milliseconds(ms);
    } catch (const std::exception&) {
      // A value that is not a number leaves the default.
    }
  }
  return std::chrono::minutes(5);
}

std::chrono::milliseconds plugin_timeout_setting() {
  // A test drives the plugin command's time limit instead of waiting ten minutes.
  if (auto v = platform::env_var("TW_DSH_PLUGIN_TIMEOUT_MS")) {
    try {
      auto ms = std::stoll(*v);
      if (ms > 0) return std::chrono::milliseconds(ms);
    } catch (const std::exception&) {
      // A value that is not a number leaves the default.
    }
  }
  return kDshPluginTimeout;
}

std::filesystem::path dsh_home() {
  try {
    return cli_path::cli_config_home(dsh::kDshCli);
  } catch (const std::exception&) {
    throw AppError::internal("home_dir unavailable");
  }
}

std::optional<std::filesystem::path> find_dsh() {
  try {
    return cli_path::configured_cli_binary(dsh::kDshCli);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The file and process work of a page command, on the blocking pool.
template <class F>
asio::awaitable<nlohmann::json> on_blocking(dispatch::App& app, F f) {
  co_return co_await asio::co_spawn(
      app.blocking(), [f = std::move(f)]() -> asio::awaitable<nlohmann::json> { co_return f(); },
      asio::use_awaitable);
}

// Every value is a parameter and the job captures by reference: a temporary holding
// copies inside a co_await expression is destroyed twice by this compiler.
asio::awaitable<nlohmann::json> plugin_body(dispatch::App& app, std::string operation, std::string package) {
  co_await asio::co_spawn(
      app.blocking(),
      [&]() -> asio::awaitable<void> {
        dsh_plugin_argv(operation, package);  // a bad name is refused before dsh is looked for
        auto exe = cli_path::configured_cli_binary(dsh::kDshCli);
        dsh_plugin_command(operation, package, exe, plugin_timeout_setting());
        co_return;
      },
      asio::use_awaitable);
  co_return nlohmann::json(nullptr);
}

}  // namespace

void install(dispatch::App& app) {
  if (app.try_state<DshDriver>()) return;
  auto st = app.try_state<state::AppState>();
  if (!st || !st->db) {
    log_line("[dsh]", "AppState not ready: the dsh driver is not started");
    return;
  }
  if (!app.try_state<session::TaskEventEmitter>()) {
    app.manage(std::make_shared<session::TaskEventEmitter>(&app.events()));
  }
  DshServices s;
  s.app = &app;
  s.store = *st->db;
  s.emitter = app.try_state<session::TaskEventEmitter>().get();
  s.guard = app.try_state<platform::OrphanGuard>();
  // The server is always the dsh on PATH (or in its install folders), never a per-task path.
  s.resolve_binary = [] { return cli_path::configured_cli_binary(dsh::kDshCli).string(); };
  s.answer_timeout = answer_timeout_setting();
  auto driver = DshDriver::create(std::move(s));
  app.manage(driver);
}

void shutdown(dispatch::App& app) {
  if (auto driver = app.try_state<DshDriver>())
    driver::stop_at_exit(app, driver->shutdown_dsh_web(), "dsh web");
}

void register_commands(dispatch::Dispatcher& d) {
  // Both answers keep their records' field order: a Json would sort the keys.
  d.on_async("dsh_page_status", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app]() -> asio::awaitable<dispatch::Reply> {
      auto job = []() -> asio::awaitable<dispatch::Reply> {
        co_return dispatch::Reply(dsh_status_to_json(dsh_page_status(dsh_home(), find_dsh())));
      };
      co_return co_await asio::co_spawn(app->blocking(), job, asio::use_awaitable);
    };
  });
  d.on_async("dsh_features", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app]() -> asio::awaitable<dispatch::Reply> {
      auto job = []() -> asio::awaitable<dispatch::Reply> {
        co_return dispatch::Reply(dsh_features(dsh_installed_plugins(dsh_home())));
      };
      co_return co_await asio::co_spawn(app->blocking(), job, asio::use_awaitable);
    };
  });
  d.on_async("dsh_plugins_list", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app]() -> asio::awaitable<nlohmann::json> {
      co_return co_await on_blocking(*app, [] { return dsh_plugins_to_json(dsh_installed_plugins(dsh_home())); });
    };
  });
  for (const char* name : {"dsh_plugin_install", "dsh_plugin_remove"}) {
    const std::string operation = std::string(name) == "dsh_plugin_install" ? "add" : "remove";
    d.on_async(name, [operation](dispatch::Args& a) -> dispatch::AsyncBody {
      std::string package = a.text("package");
      dispatch::App* app = &a.app();
      return [app, operation, package]() -> asio::awaitable<nlohmann::json> {
        co_return co_await plugin_body(*app, operation, package);
      };
    });
  }
}

}  // namespace tw::dsh
