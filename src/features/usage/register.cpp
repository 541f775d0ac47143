#include <set>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/json.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "features/usage/usage.h"
#include "platform/folders.h"
#include "store/tasks.h"

namespace tw::usage {

namespace asio = boost::asio;

namespace {

// The registered families' readers, in the registry's family order.
std::vector<std::shared_ptr<const driver::UsageRecords>> usage_families(dispatch::App& app) {
  std::vector<std::shared_ptr<const driver::UsageRecords>> out;
  for (const auto& [family, agent] : driver::each_driver(app)) {
    if (auto records = agent->usage_records(family)) out.push_back(std::move(records));
  }
  return out;
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("usage_aggregate", [](dispatch::Args& a) -> dispatch::AsyncBody {
    // The command's flags that ask for a family reported only on request; a family names
    // the flag it waits for.
    std::set<std::string, std::less<>> asked;
    if (a.flag("includePi")) asked.emplace("includePi");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    std::vector<std::shared_ptr<const driver::UsageRecords>> families = usage_families(*app);
    return [app, st, families = std::move(families), asked = std::move(asked)]() -> asio::awaitable<dispatch::Json> {
      AccountScanInputs inputs;
      inputs.home = platform::home_dir();
      inputs.data_dir = st->data_dir;
      inputs.list_tasks = [st] {
        auto conn = st->db->lock();
        return store::list_all_tasks(*conn);
      };
      inputs.families = families;
      // Walking every session file takes seconds on a large tree: it runs on the blocking
      // pool so that the runtime's threads keep delivering calls and events meanwhile.
      auto scan = [inputs = std::move(inputs), asked]() -> asio::awaitable<std::string> {
        auto was_asked = [&asked](std::string_view flag) { return asked.contains(flag); };
        co_return usage_report_to_json(scan_account_usage(was_asked, inputs)).dump();
      };
      std::string text = co_await asio::co_spawn(app->blocking(), scan, asio::use_awaitable);
      co_return dispatch::Json::parse(text);
    };
  });
}

}  // namespace tw::usage
