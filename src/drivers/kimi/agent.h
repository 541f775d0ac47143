// Kimi Code behind the driver interface: the ACP agent, with Kimi Code's own history and
// live-session settings, and Kimi Code's profile on the ACP driver (its names, its login,
// the launch environment, the alignment of its settings, the last turn's usage and its
// log), with what the Kimi room lends the driver for every agent (the MCP and plugin
// files a launch follows, the background tasks). Included through kimi.h.
#pragma once

#include <functional>
#include <memory>

#include "base/core/asio_fwd.h"
#include "drivers/acp/acp.h"

namespace tw::kimi {

// Kimi Code's profile on the ACP driver; `logged_in` is its login (empty: not logged in).
std::shared_ptr<const acp::AcpProfile> kimi_profile(std::function<bool()> logged_in);

class KimiAgent : public acp::AcpAgent {
 public:
  // `logged_in`: Kimi Code's login, asked before an agent or the interactive CLI starts.
  // Empty: not logged in.
  explicit KimiAgent(std::function<bool()> logged_in = {});

  // "kimi_mode", "kimi_model": the value goes to the live session each time it is given;
  // a refused or failed change, and a model that is (or was) a provider's, end the process.
  Awaitable<void> apply_setting_given(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                      std::string setting, store::Task before,
                                      store::Task after) override;

  // The interactive CLI resumes the task's session after its agent process was ended;
  // no session, a turn running, or no login refuses, and so does a model that cannot start.
  Awaitable<driver::TuiLaunch> prepare_tui_launch(dispatch::App& app, state::AppState& st,
                                                  store::Task task,
                                                  store::Workspace workspace) override;
  // Kimi Code's login, asked before the interactive CLI starts. Empty: not logged in.
  std::function<bool()> logged_in;
  // Session files: the session's main wire log, and the index's sessions for import.
  std::shared_ptr<const driver::SessionFiles> session_files() const override;

 protected:
  // The session's wire logs: the main agent's, then each sub-agent's under the call that
  // started it.
  std::function<std::vector<session::HistoryEntry>()> history_reader(dispatch::App& app, state::AppState& st,
                                                                     const store::Task& task) override;

 public:
  // The wire logs below Kimi Code's sessions folder.
  std::shared_ptr<const driver::UsageRecords> usage_records(store::CliKind family) const override;
};

// Registers a KimiAgent for Kimi Code and lends the ACP driver (made here when no family
// made it yet) Kimi Code's part; Kimi Code's plugin changes then restart the ACP agents,
// and its palette lists what its tasks advertised. `logged_in` is Kimi Code's login (the
// provider settings' OAuth check); empty: not logged in.
void install(dispatch::App& app, std::function<bool()> logged_in = {});

// Kimi Code's sessions as search and import read them; `session_dir` finds a session's
// folder by its id (empty: the session index).
std::shared_ptr<const driver::SessionFiles> kimi_session_files(
    std::function<std::optional<std::filesystem::path>(std::string_view)> session_dir = {});

// The tracker of one process's background tasks: each start becomes a record announced
// with bgtask/changed, and a poll follows the tasks' status files and the background turns
// Kimi Code writes to the session's wire log. `app` must outlive the tracker.
std::shared_ptr<acp::AcpBackgroundTasks> make_kimi_bg_tasks(dispatch::App& app, store::StoreHandle store,
                                                            acp::AcpProcessView view);

}  // namespace tw::kimi
