// The four plugin commands of the plugin page.
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "drivers/kimi/plugins/internal.h"

namespace tw::kimi {

namespace asio = boost::asio;

namespace {
std::mutex& stop_mu() {
  static std::mutex m;
  return m;
}
std::function<void()>& stop_fn() {
  static std::function<void()> f;
  return f;
}

template <class F>
asio::awaitable<void> blocking(dispatch::App* app, F f) {
  auto body = [f = std::move(f)]() -> asio::awaitable<void> {
    f();
    co_return;
  };
  co_await asio::co_spawn(app->blocking(), std::move(body), asio::use_awaitable);
}
}  // namespace

void set_stop_all_acp_processes(std::function<void()> stop) {
  std::lock_guard l(stop_mu());
  stop_fn() = std::move(stop);
}

void stop_all_acp_processes() {
  std::function<void()> f;
  {
    std::lock_guard l(stop_mu());
    f = stop_fn();
  }
  if (f) f();
}

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("kimi_list_plugins", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app]() -> asio::awaitable<dispatch::Reply> {
      KimiPluginSettings settings = kimi_plugin_settings();
      co_await refresh_kimi_marketplace(settings);
      OrderedJson out;
      auto read = [&out] { out = kimi_plugin_list_json(read_kimi_installed_plugins(), list_kimi_marketplace_plugins()); };
      co_await blocking(app, read);
      co_return dispatch::Reply(out);
    };
  });
  d.on_async("kimi_install_plugin", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    std::string source = a.text("source");
    return [app, source]() -> asio::awaitable<dispatch::Json> {
      KimiPluginSettings settings = kimi_plugin_settings();
      asio::any_io_executor pool = app->blocking().get_executor();
      (void)co_await kimi_install_plugin(source, settings, pool);
      auto stop = [] { stop_all_acp_processes(); };
      co_await blocking(app, stop);
      co_return nullptr;
    };
  });
  d.on_async("kimi_set_plugin_enabled", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    std::string id = a.text("pluginId");
    bool enabled = a.flag("enabled");
    return [app, id, enabled]() -> asio::awaitable<dispatch::Json> {
      auto change = [&] {
        kimi_plugin_set_enabled(id, enabled);
        stop_all_acp_processes();
      };
      co_await blocking(app, change);
      co_return nullptr;
    };
  });
  d.on_async("kimi_uninstall_plugin", [](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    std::string id = a.text("pluginId");
    return [app, id]() -> asio::awaitable<dispatch::Json> {
      auto change = [&] {
        kimi_plugin_uninstall(id);
        stop_all_acp_processes();
      };
      co_await blocking(app, change);
      co_return nullptr;
    };
  });
}

}  // namespace tw::kimi
