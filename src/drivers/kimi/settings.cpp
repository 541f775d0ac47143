// A Kimi Code task's mode and model carried to its live session each time they are given:
// a value the session offers is set in place, anything else ends the process, so the next
// send starts one with the stored settings.
#include <boost/asio/awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/kimi/kimi.h"
#include "drivers/launch/provider_lookup.h"
#include "store/tasks.h"

namespace tw::kimi {

namespace asio = boost::asio;

namespace {

// "provider:<id>:<model>" with a non-empty id.
bool is_provider_ref(const std::optional<std::string>& model) {
  return model && provider_lookup::parse_provider_model_ref(*model).first.has_value();
}

}  // namespace

asio::awaitable<void> KimiAgent::apply_setting_given(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                                     std::string setting, store::Task before, store::Task after) {
  const int64_t id = task.task_id;
  if (setting == "kimi_mode") {
    if (after.kimi_mode && !co_await try_set_option(app, id, "mode", *after.kimi_mode)) co_await restart(app, st, id);
  } else if (setting == "kimi_model") {
    // A provider's model reaches Kimi Code only through its launch environment.
    if (is_provider_ref(before.kimi_model) || is_provider_ref(after.kimi_model)) {
      co_await restart(app, st, id);
    } else if (after.kimi_model && !co_await try_set_option(app, id, "model", *after.kimi_model)) {
      co_await restart(app, st, id);
    }
  } else {
    co_await apply_settings_change(app, st, task, before, after);
  }
}

}  // namespace tw::kimi
