// The dsh driver's place in the application: its set-up, its end at exit, and the task
// configuration command that carries a changed model or permission into a live session.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/dsh/dsh.h"
#include "drivers/launch/cli_path.h"
#include "tasks/settings/config_cmds.h"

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
    }
  }
  return kDshPluginTimeout;
}

std::filesystem::path dsh_home() {
  try {
    return cli_path::cli_config_home("dsh");
  } catch (const std::exception&) {
    throw AppError::internal("home_dir unavailable");
  }
}

std::optional<std::filesystem::path> find_dsh() {
  try {
    return cli_path::resolve_cli_binary("dsh", std::nullopt);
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
        auto exe = cli_path::resolve_cli_binary("dsh", std::nullopt);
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
  s.resolve_binary = [] { return cli_path::resolve_cli_binary("dsh", std::nullopt).string(); };
  s.answer_timeout = answer_timeout_setting();
  auto driver = DshDriver::create(std::move(s));
  app.manage(driver);
}

void shutdown(dispatch::App& app) {
  auto driver = app.try_state<DshDriver>();
  if (!driver) return;
  try {
    asio::co_spawn(app.io(), driver->shutdown_dsh_web(), asio::use_future).get();
  } catch (const std::exception& e) {
    log_line("[exit]", std::string("stopping dsh web failed: ") + e.what());
  }
}

namespace {

bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

asio::awaitable<nlohmann::json> set_task_dsh_config(dispatch::App& app, std::shared_ptr<state::AppState> st,
                                                    int64_t task_id, std::optional<std::string> preset,
                                                    std::optional<std::string> model,
                                                    std::optional<std::string> permission) {
  store::Task before, after;
  {
    auto c = st->db->lock();
    before = store::get_task(*c, task_id);
    after = store::set_dsh_config(*c, task_id, preset, model, permission);
    store::remember_task_config(*c, task_id);
  }
  auto driver = app.try_state<DshDriver>();
  const std::string tag = "[dsh " + std::to_string(task_id) + "]";
  if (!same(before.dsh_model, after.dsh_model)) {
    std::optional<std::string> session;
    std::optional<store::ModelProvider> provider;
    auto split = after.dsh_model ? split_dsh_model(*after.dsh_model) : std::nullopt;
    {
      auto c = st->db->lock();
      session = load_dsh_session_id(*c, task_id);
      if (split) {
        try {
          for (auto& row : store::load_model_providers(*c)) {
            if (row.id == split->first) provider = std::move(row);
          }
        } catch (const std::exception&) {
          // A failing load counts as no such provider.
        }
      }
    }
    // A model cleared to "follow the preset" is not sent: the session keeps its model.
    std::shared_ptr<DshWebInstance> instance;
    if (session && after.dsh_model && driver) instance = co_await driver->current_instance();
    if (instance && split) {
      std::string slug = dsh_provider_slug(split->first);
      if (provider) {
        try {
          slug = co_await driver->push_dsh_provider(instance, *provider);
        } catch (const std::exception& e) {
          log_line(tag, std::string("供应商注入失败(忽略): ") + e.what());
        }
      }
      Json payload = Json::object();
      payload["sessionId"] = *session;
      payload["provider"] = slug;
      payload["model"] = split->second;
      auto reply = co_await dsh_rpc(instance->port, "session.selectModel", std::move(payload));
      if (!reply.ok) log_line(tag, "session.selectModel 失败(忽略): " + reply.error);
    }
  }
  if (!same(before.dsh_permission, after.dsh_permission)) {
    std::optional<std::string> session;
    {
      auto c = st->db->lock();
      session = load_dsh_session_id(*c, task_id);
    }
    std::shared_ptr<DshWebInstance> instance;
    if (session && driver) instance = co_await driver->current_instance();
    if (instance) co_await driver->apply_dsh_permission(instance, *session, task_id, after.dsh_permission);
  }
  if (auto& push = config_cmds::hooks(app).bridge_push_task_updated) {
    try {
      push(task_id);
    } catch (const std::exception& e) {
      log_line(tag, std::string("bridge push failed: ") + e.what());
    }
  }
  co_return nlohmann::json::parse(store::task_to_json(after));
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("dsh_page_status", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app]() -> asio::awaitable<nlohmann::json> {
      co_return co_await on_blocking(*app, [] { return dsh_status_to_json(dsh_page_status(dsh_home(), find_dsh())); });
    };
  });
  d.on_async("dsh_features", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app]() -> asio::awaitable<nlohmann::json> {
      co_return co_await on_blocking(*app, [] { return dsh_features(dsh_installed_plugins(dsh_home())); });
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
  d.on_async("set_task_dsh_config", [](dispatch::Args& a) -> dispatch::AsyncBody {
    const int64_t task_id = a.integer("taskId");
    auto preset = a.opt_text("preset");
    auto model = a.opt_text("model");
    auto permission = a.opt_text("permission");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id, preset, model, permission]() -> asio::awaitable<nlohmann::json> {
      co_return co_await set_task_dsh_config(*app, st, task_id, preset, model, permission);
    };
  });
}

}  // namespace tw::dsh
