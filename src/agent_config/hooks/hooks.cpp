#include "agent_config/hooks/hooks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drivers/claude/claude.h"

namespace tw::hooks {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A coroutine of its own for the blocking pool: its parameter lives in its frame.
asio::awaitable<bool> read_disable_all_hooks(std::vector<fs::path> paths) {
  co_return claude::managed_disable_all_hooks(paths);
}

}  // namespace

void register_commands(dispatch::Dispatcher& d, std::function<std::vector<fs::path>()> managed_paths) {
  if (!managed_paths) managed_paths = claude::claude_managed_settings_paths;
  d.on_async("get_managed_disable_all_hooks", [managed_paths](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app, managed_paths]() -> asio::awaitable<dispatch::Json> {
      auto paths = managed_paths();
      bool off = co_await asio::co_spawn(app->blocking(), read_disable_all_hooks(std::move(paths)), asio::use_awaitable);
      co_return dispatch::Json(off);
    };
  });
}

}  // namespace tw::hooks
