// The package commands of the Pi settings page: listing, filters, install, update,
// remove and the update check. File and process work runs on the blocking pool.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/launch/cli_path.h"
#include "drivers/pi/cli.h"
#include "drivers/pi/packages.h"
#include "drivers/pi/pi.h"
#include "platform/folders.h"

namespace tw::pi {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

PiPackageScope read_scope(dispatch::Args& a) {
  std::string text = a.text("scope");
  try {
    return parse_pi_scope(text);
  } catch (const AppError& e) {
    throw dispatch::ArgError("invalid args `scope` for command `" + std::string(a.command()) + "`: " + e.text());
  }
}

PiPackageFilters read_filters(dispatch::Args& a) {
  Json value = a.value("filters");
  try {
    return read_pi_package_filters(value);
  } catch (const AppError& e) {
    throw dispatch::ArgError("invalid args `filters` for command `" + std::string(a.command()) + "`: " + e.text());
  }
}

// Idle Pi processes end now, busy ones when their turn settles: each task's next turn
// starts a Pi that loads the changed package set.
void restart_pi_processes(dispatch::App& app) {
  if (auto driver = app.try_state<PiDriver>()) driver->stop_all_pi_processes();
}

template <class F>
asio::awaitable<void> on_blocking(dispatch::App& app, F& f) {
  co_await asio::co_spawn(
      app.blocking(), [&]() -> asio::awaitable<void> {
        f();
        co_return;
      },
      asio::use_awaitable);
}

asio::awaitable<dispatch::Reply> list_reply(dispatch::App& app, std::shared_ptr<state::AppState> st,
                                            std::optional<int64_t> ws) {
  auto root = pi_workspace_root(*st->db, ws);
  std::vector<PiPackage> packages;
  auto job = [&] { packages = list_pi_packages(root, cli_path::cli_config_home(pi::kPiCli)); };
  co_await on_blocking(app, job);
  std::vector<dispatch::Reply> items;
  for (const auto& p : packages) items.emplace_back(pi_package_json(p));
  co_return dispatch::Reply::json_array(items);
}

asio::awaitable<Json> filters_body(dispatch::App& app, std::shared_ptr<state::AppState> st, std::string source,
                                   PiPackageScope scope, PiPackageFilters filters, std::optional<int64_t> ws) {
  auto root = pi_workspace_root(*st->db, ws);
  if (scope == PiPackageScope::kProject && !root) {
    throw AppError::invalid("项目级 Pi Package 需要已加入 TarnWhel 的活动工作区");
  }
  auto path = pi_package_settings_path(scope, root, cli_path::cli_config_home(pi::kPiCli));
  auto job = [&] { set_pi_package_filters(path, source, filters); };
  co_await on_blocking(app, job);
  restart_pi_processes(app);
  co_return Json(nullptr);
}

asio::awaitable<Json> operation_body(dispatch::App& app, std::shared_ptr<state::AppState> st, std::string operation,
                                     std::optional<std::string> source, PiPackageScope scope,
                                     std::optional<int64_t> ws) {
  PiPackageRun run;
  run.operation = operation;
  run.source = source;
  run.scope = scope;
  run.root = pi_workspace_root(*st->db, ws);
  run.workspace_ok = scope == PiPackageScope::kUser || run.root.has_value();
  if (auto hooks = app.try_state<PiPackageHooks>(); hooks && hooks->proxy) run.proxy = hooks->proxy();
  run.timeout = pi_env_millis("TW_PI_PACKAGE_TIMEOUT_MS", kPiPackageTimeout);
  auto job = [&] { run_pi_package_command(run); };
  co_await on_blocking(app, job);
  restart_pi_processes(app);
  co_return Json(nullptr);
}

asio::awaitable<dispatch::Reply> updates_body(dispatch::App& app) {
  auto rows = co_await check_pi_package_updates(app.io().get_executor(), pi_npm_registry_base(), pi_env_millis("TW_PI_UPDATE_CHECK_TIMEOUT_MS", kPiUpdateCheckTimeout));
  std::vector<dispatch::Reply> items;
  for (const auto& r : rows) items.emplace_back(pi_update_info_json(r));
  co_return dispatch::Reply::json_array(items);
}

std::optional<fs::path> find_pi() {
  try {
    return cli_path::configured_cli_binary(pi::kPiCli);
  } catch (const std::exception&) {
    return std::nullopt;  // reported as not installed
  }
}

asio::awaitable<dispatch::Reply> status_body(dispatch::App& app) {
  nlohmann::ordered_json status;
  auto job = [&] {
    status = collect_pi_page_status(cli_path::cli_config_home(pi::kPiCli), find_pi());
  };
  co_await on_blocking(app, job);
  co_return dispatch::Reply(status);
}

asio::awaitable<dispatch::Reply> features_body(dispatch::App& app, std::shared_ptr<state::AppState> st,
                                               std::optional<int64_t> ws) {
  auto root = pi_workspace_root(*st->db, ws);
  std::vector<PiPackage> packages;
  auto job = [&] { packages = list_pi_packages(root, cli_path::cli_config_home(pi::kPiCli)); };
  co_await on_blocking(app, job);
  std::vector<dispatch::Reply> items;
  for (const auto& row : PI_SUPPORTED_FEATURES) items.emplace_back(pi_feature_status(row, packages));
  co_return dispatch::Reply::json_array(items);
}

std::filesystem::path memory_config_path() {
  return cli_path::cli_config_home(pi::kPiCli) / "hermes-memory-config.json";
}

asio::awaitable<dispatch::Reply> memory_get_body(dispatch::App& app) {
  PiMemoryConfig config;
  auto job = [&] { config = read_pi_memory_config(memory_config_path()); };
  co_await on_blocking(app, job);
  co_return dispatch::Reply(pi_memory_config_json(config));
}

asio::awaitable<Json> memory_set_body(dispatch::App& app, PiMemoryConfig config) {
  auto job = [&] { write_pi_memory_config(memory_config_path(), config); };
  co_await on_blocking(app, job);
  // Processes launched before the save no longer match their launch and are replaced, so
  // the package starts with the new settings.
  if (auto driver = app.try_state<PiDriver>()) driver->bump_generation();
  co_return Json(nullptr);
}

}  // namespace

std::chrono::milliseconds pi_env_millis(const char* name, std::chrono::milliseconds fallback) {
  if (auto v = platform::env_var(name)) {
    try {
      if (auto ms = std::stoll(*v); ms > 0) return std::chrono::milliseconds(ms);
    } catch (const std::exception&) {
      // A value that is not a number leaves the default.
    }
  }
  return fallback;
}

void register_pi_settings_commands(dispatch::Dispatcher& d) {
  d.on_async("pi_packages_list", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto ws = a.opt_integer("workspaceId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, ws]() -> asio::awaitable<dispatch::Reply> { co_return co_await list_reply(*app, st, ws); };
  });
  d.on_async("pi_package_filters_set", [](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string source = a.text("source");
    PiPackageScope scope = read_scope(a);
    PiPackageFilters filters = read_filters(a);
    auto ws = a.opt_integer("workspaceId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, source, scope, filters, ws]() -> asio::awaitable<Json> {
      co_return co_await filters_body(*app, st, source, scope, filters, ws);
    };
  });
  struct Op {
    const char* command;
    const char* operation;
    bool source_required;
  };
  for (Op op : {Op{"pi_package_install", "install", true}, Op{"pi_package_update", "update", false},
                Op{"pi_package_remove", "remove", true}}) {
    d.on_async(op.command, [op](dispatch::Args& a) -> dispatch::AsyncBody {
      std::optional<std::string> source = op.source_required ? std::optional(a.text("source")) : a.opt_text("source");
      PiPackageScope scope = read_scope(a);
      auto ws = a.opt_integer("workspaceId");
      auto st = a.state_ptr<state::AppState>("state");
      dispatch::App* app = &a.app();
      std::string operation = op.operation;
      return [app, st, operation, source, scope, ws]() -> asio::awaitable<Json> {
        co_return co_await operation_body(*app, st, operation, source, scope, ws);
      };
    });
  }
  d.on_async("pi_page_status", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app]() -> asio::awaitable<dispatch::Reply> { co_return co_await status_body(*app); };
  });
  d.on_async("pi_supported_features", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto ws = a.opt_integer("workspaceId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, ws]() -> asio::awaitable<dispatch::Reply> { co_return co_await features_body(*app, st, ws); };
  });
  d.on_async("pi_memory_config_get", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app]() -> asio::awaitable<dispatch::Reply> { co_return co_await memory_get_body(*app); };
  });
  d.on_async("pi_memory_config_set", [](dispatch::Args& a) -> dispatch::AsyncBody {
    Json value = a.value("config");
    PiMemoryConfig config;
    try {
      config = pi_memory_config_from_json(value);
    } catch (const AppError& e) {
      throw dispatch::ArgError("invalid args `config` for command `pi_memory_config_set`: " + e.text());
    }
    dispatch::App* app = &a.app();
    return [app, config]() -> asio::awaitable<Json> { co_return co_await memory_set_body(*app, config); };
  });
  d.on_async("pi_package_check_updates", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app]() -> asio::awaitable<dispatch::Reply> { co_return co_await updates_body(*app); };
  });
}

}  // namespace tw::pi
