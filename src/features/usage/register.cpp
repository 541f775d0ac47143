#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "features/usage/usage.h"
#include "platform/platform.h"
#include "store/store.h"

namespace tw::usage {

namespace asio = boost::asio;

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("usage_aggregate", [](dispatch::Args& a) -> dispatch::AsyncBody {
    bool include_pi = a.flag("includePi");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, include_pi]() -> asio::awaitable<dispatch::Json> {
      AccountScanInputs inputs;
      inputs.home = platform::home_dir();
      inputs.data_dir = st->data_dir;
      inputs.list_tasks = [st] {
        std::vector<store::Task> tasks;
        {
          auto conn = st->db->lock();
          tasks = store::list_all_tasks(*conn);
        }
        std::vector<PinnedTask> out;
        out.reserve(tasks.size());
        for (auto& t : tasks) out.push_back({std::move(t.codex_thread_id), std::move(t.codex_relay_pinned_model)});
        return out;
      };
      // Walking every session file takes seconds on a large tree: it runs on the blocking
      // pool so that the runtime's threads keep delivering calls and events meanwhile.
      auto scan = [inputs = std::move(inputs), include_pi]() -> asio::awaitable<std::string> {
        co_return usage_report_to_json(scan_account_usage(include_pi, inputs)).dump();
      };
      std::string text = co_await asio::co_spawn(app->blocking(), scan, asio::use_awaitable);
      co_return dispatch::Json::parse(text);
    };
  });
}

}  // namespace tw::usage
