// Installing Hermes components and language servers with their output streamed as
// progress events, and driving the Hermes message gateway. Blocking: run on the blocking
// pool. Each child runs in its own process group, registered with the orphan guard, and is
// killed with its group when it outlives its time limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "drivers/hermes/detect.h"
#include "platform/orphan_guard.h"
#include "platform/process.h"

namespace tw::hermes {

inline constexpr std::chrono::minutes kHermesInstallTimeout{30};

// Sends one progress payload {phase, line?, error?} under the event id.
using ProgressEmit = std::function<void(const std::string& event_id, nlohmann::json payload)>;

struct InstallContext {
  ProgressEmit emit;
  std::shared_ptr<platform::OrphanGuard> guard;  // may be null
  std::chrono::milliseconds timeout = kHermesInstallTimeout;
};

// The install time limit: kHermesInstallTimeout, unless TARNWHEEL_HERMES_INSTALL_TIMEOUT_MS
// holds a positive number of milliseconds (tests shorten it so a hung install is seen ending).
std::chrono::milliseconds hermes_install_timeout();

// Runs the child, one "running" event per line of its standard output (invalid UTF-8
// replaced, never stopping early, a last line without a line end included), standard error
// collected. Answers the failure text, or nothing on exit code 0.
std::optional<std::string> run_streamed_install(const std::string& event_id, platform::SpawnOptions options,
                                                const InstallContext& ctx);

// Both throw std::runtime_error carrying the failure text; "done" or "failed" is emitted
// once the install ran (or the component id was unknown).
void install_hermes_component(const std::string& component, const InstallContext& ctx);
void install_hermes_lsp_server(const std::string& server, const InstallContext& ctx);

// `hermes gateway <action>` for start, stop, restart, status and install (a user service,
// which Hermes supports on Linux). Other actions are refused.
HermesRun run_hermes_gateway(const std::string& action, std::shared_ptr<platform::OrphanGuard> guard = nullptr);

}  // namespace tw::hermes
