// A Pi task's changed settings: refused before they are written when a launch would refuse
// them, then carried to the task's next process, which takes them at launch.
#include <boost/asio/awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/pi/pi.h"

namespace tw::pi {

namespace asio = boost::asio;

namespace {

// Makes sure the next turn runs in a new process (a busy one is replaced once idle).
// Never fails: a failure is logged.
asio::awaitable<void> new_process(PiDriver& pi_driver, int64_t task_id) {
  std::string failure;
  try {
    co_await pi_driver.invalidate_pi_process(task_id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log_line("[pi]", "task " + std::to_string(task_id) + ": " + failure);
}

}  // namespace

PiSettingsStep pi_settings_step(const store::Task& before, const store::Task& after) {
  // A Pi process takes its permission mode at launch: a new mode or family needs a new one.
  const bool pi = before.cli_kind == store::CliKind::kPi || after.cli_kind == store::CliKind::kPi;
  if (pi && (before.permission_mode != after.permission_mode || before.cli_kind != after.cli_kind)) {
    return PiSettingsStep::kNewProcess;
  }
  // The bridge registers the provider at launch. Pi could switch model and level live, but
  // it would write them into the user's own settings.json as their defaults.
  if (before.pi_provider != after.pi_provider || before.pi_model != after.pi_model ||
      before.pi_thinking != after.pi_thinking)
    return PiSettingsStep::kNewProcess;
  return PiSettingsStep::kNone;
}

void PiAgent::check_settings_change(store::Conn& conn, const store::Task&, const store::Task& after) {
  // The launch's own checks, so a stored pair is one a launch accepts; only the verdict is
  // used here.
  if (after.pi_provider && after.pi_model) {
    (void)pi_provider_launch_config(store::load_model_provider(conn, *after.pi_provider), *after.pi_model);
  }
}

asio::awaitable<void> PiAgent::apply_settings_change(dispatch::App& app, state::AppState&, driver::TaskRef task,
                                                     store::Task before, store::Task after) {
  const PiSettingsStep step = pi_settings_step(before, after);
  auto pi_driver = app.try_state<PiDriver>();
  if (step == PiSettingsStep::kNone || !pi_driver) co_return;
  const int64_t id = task.task_id;
  co_await new_process(*pi_driver, id);
}

void PiAgent::mcp_servers_changed(dispatch::App& app, store::CliKind) {
  if (auto pi_driver = app.try_state<PiDriver>()) pi_driver->bump_generation();
}

}  // namespace tw::pi
