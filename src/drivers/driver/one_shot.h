// A prompt answered by one run of a family's agent that may use no tool and keeps nothing
// of the run (commit messages). A family's driver hands out its runner; a family without
// one hands out none, and the asking command refuses in the family's product name.
#pragma once

#include <optional>
#include <string>

#include "base/core/asio_fwd.h"
#include "dispatch/app.h"
#include "store/enums.h"

namespace tw::store {
struct Task;
}  // namespace tw::store

namespace tw::driver {

class OneShotRunner {
 public:
  virtual ~OneShotRunner() = default;
  // The agent's answer text, or the run's AppError. The run takes its launch settings
  // (model, provider, proxy) from `task` when there is one, else the family's defaults;
  // `family` tells the families that share a driver apart. Blocking work goes to the
  // App's blocking pool.
  virtual Awaitable<std::string> run_one_shot(dispatch::App& app, store::CliKind family,
                                              std::optional<store::Task> task, std::string folder,
                                              std::string prompt) = 0;
};

}  // namespace tw::driver
