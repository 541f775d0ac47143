#include "agent_config/hooks/hooks.h"
#include "dispatch/app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tw::hooks {

namespace asio = boost::asio;

namespace {

// A coroutine of its own for the blocking pool: its parameter lives in its frame.
asio::awaitable<bool> read_disable_all_hooks(std::function<bool()> read) {
  co_return read();
}

}  // namespace

void register_commands(dispatch::Dispatcher& d, std::function<bool()> managed_disable_all_hooks) {
  d.on_async("get_managed_disable_all_hooks", [managed_disable_all_hooks](dispatch::Args& a) -> dispatch::AsyncBody {
    dispatch::App* app = &a.app();
    return [app, managed_disable_all_hooks]() -> asio::awaitable<dispatch::Json> {
      bool off = co_await asio::co_spawn(app->blocking(), read_disable_all_hooks(managed_disable_all_hooks),
                                         asio::use_awaitable);
      co_return dispatch::Json(off);
    };
  });
}

}  // namespace tw::hooks
