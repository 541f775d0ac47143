// The live processes: one `<cli> acp` child per task, owned by one AcpDriver that the
// application keeps for its whole life. Included through acp.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/asio_fwd.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "drivers/acp/background.h"
#include "drivers/acp/launch.h"
#include "drivers/acp/router.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/driver/held_prompts.h"
#include "platform/orphan_guard.h"
#include "platform/process.h"
#include "session/display_event.h"
#include "session/emitter.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/providers.h"
#include "store/settings.h"

namespace tw::acp {

// "{label} 进程意外退出,本轮中断;下次发送将自动恢复会话"
std::string acp_unexpected_exit_text(std::string_view label);

struct AcpProcess;

// What the driver borrows from other subsystems. Every function member may be empty.
struct AcpServices {
  dispatch::App* app = nullptr;
  store::StoreHandle store;
  session::TaskEventEmitter* emitter = nullptr;
  std::shared_ptr<platform::OrphanGuard> guard;
  // The executable of a family (its wire name) with its configured path; throws the
  // lookup's AppError. Empty: cli_path::resolve_cli_binary with the profile's CLI.
  std::function<std::string(std::string_view kind, std::optional<std::string_view> configured)> find_program;
  // The environment every child starts from. Empty: this process's environment.
  std::function<platform::Environment()> base_env;
  std::chrono::milliseconds align_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds watchdog_period{30000};
  std::chrono::milliseconds stall_after{120000};
};

// The files every agent's launch follows, whichever agent it is, lent by the room that
// knows where they are: a change of them relaunches a live agent at its next turn. Every
// member may be empty (an empty digest).
struct AcpLaunchDigests {
  // Of the MCP server files, with the task's folder when it has one.
  std::function<std::string(const std::optional<std::filesystem::path>& folder)> mcp;
  // Of the installed plugins.
  std::function<std::string()> plugins;
};

// One process's inputs of a launch, chosen by the send path.
struct AcpLaunch {
  // The agent's; never null.
  std::shared_ptr<const AcpProfile> profile;
  std::string cwd;
  std::vector<store::EnvVar> env;
  std::optional<std::string> proxy_url;
  std::optional<std::string> no_proxy;
};

class AcpDriver : public std::enable_shared_from_this<AcpDriver> {
 public:
  static std::shared_ptr<AcpDriver> create(AcpServices services);
  ~AcpDriver();

  // Reuses the task's live process when its fingerprint still matches; otherwise starts,
  // shakes hands, loads or opens the session, aligns the stored settings the profile names
  // and registers.
  Awaitable<void> ensure_acp_process(int64_t task_id, AcpLaunch launch);
  // Marks the turn and writes session/prompt. Refuses a second turn while one runs.
  // `profile` is the task's agent's: its words when the task has no process.
  // `user_ordinal`: the turn's user message as the window numbered it, which the notes the
  // turn ends with are kept with.
  Awaitable<void> send_prompt(std::shared_ptr<const AcpProfile> profile, int64_t task_id,
                              Json prompt_blocks,
                              std::optional<uint32_t> user_ordinal = std::nullopt);
  // Writes the answer to a pending session/request_permission. False when the request is
  // not pending (nothing is written then).
  Awaitable<bool> answer_permission(std::shared_ptr<const AcpProfile> profile, int64_t task_id,
                                    uint64_t request_id, std::string behavior,
                                    std::optional<std::string> option_id);
  // Removes the record, fails its waiting requests with "stopped", ends the child's group.
  // A turn it cuts short ends as an interrupted turn.
  Awaitable<void> stop_acp_process(int64_t task_id);
  void stop_all_acp_processes();
  // session/cancel, then a wait for the turn to end; a process that does not end its turn
  // in time (or cannot be written to) is stopped.
  Awaitable<void> acp_interrupt(int64_t task_id);

  // Sets one option of the live session the way it offers it (session/set_config_option,
  // or session/set_mode / session/set_model for an agent that offers modes and models),
  // waiting up to `config_timeout`: true when accepted, when there is nothing to change (no
  // process, no session yet) or when the process was stopped meanwhile; false when the
  // session refuses the value, drops or leaves the request unanswered, with the reason in
  // the user's words in `*refusal`. AppError::io "写 {word} stdin 失败: …"
  // when the request cannot be written.
  Awaitable<bool> acp_set_config_option(int64_t task_id, std::string config_id, std::string value,
                                        std::string* refusal = nullptr);
  // A copy of the live session's configuration (what the profile keeps of it), none
  // without a process.
  std::optional<Json> acp_get_config_options(int64_t task_id);
  // Ends every process idle (no turn in flight) for more than `idle_limit` at `now`.
  void reap_idle(std::chrono::steady_clock::time_point now);
  // Runs reap_idle every `reaper_period` for as long as the driver lives.
  void start_idle_reaper();
  std::chrono::seconds idle_limit{3600};
  std::chrono::milliseconds reaper_period{60000};
  std::chrono::milliseconds config_timeout{5000};

  bool has_process(int64_t task_id);
  bool permission_pending(int64_t task_id, uint64_t request_id);
  bool turn_in_flight(int64_t task_id);
  std::optional<pid_t> process_pid(int64_t task_id);
  std::optional<std::string> session_id(int64_t task_id);
  // The commands the task's agent advertised last.
  std::vector<Json> agent_commands(int64_t task_id);
  // Every task's last advertised list (a copy taken under the list's lock).
  std::map<int64_t, std::vector<Json>> all_agent_commands();
  // The whole palette of a family whose profile announces its commands (its entries as
  // JSON), sent to the window with commands/changed when one of its agents advertises its
  // commands: the window replaces its list with the event's, so the bare advertised
  // objects would drop the built-ins and skills. Unset: the event carries the advertised
  // objects.
  void set_palette(store::CliKind kind, std::function<Json()> palette);
  std::chrono::milliseconds interrupt_wait{3000};
  // How long an agent ended on a stop, a setting change, a relaunch or the idle reaper has
  // to end by itself (and write what it holds) before it is killed.
  std::chrono::milliseconds end_grace{5000};

  // Every process of the agent `kind` (those still in their handshake too) is started
  // again, on its session, at the task's next launch: the agent read its MCP servers as it
  // started. A send is refused while a turn runs, so no turn is cut short.
  void mark_mcp_servers_stale(store::CliKind kind);
  // What every launch follows, given before the first task starts.
  void set_launch_digests(AcpLaunchDigests digests);
  // The tracker every new process gets for the background tasks it starts. Unset: none are
  // followed.
  void set_background_tasks(AcpBackgroundTasksFactory make);

  // The agents' permission requests still open, as display events (JSON), oldest first,
  // per task: what a window or a paired device that comes back is shown again.
  driver::HeldPrompts& held_prompts() { return held_prompts_; }

 private:
  explicit AcpDriver(AcpServices s);
  Awaitable<std::shared_ptr<AcpProcess>> spawn_and_handshake(int64_t task_id, AcpLaunch launch,
                                                             AcpLaunchFingerprint fp);
  Awaitable<Json> acp_call(std::shared_ptr<AcpProcess> p, std::string label, std::string method,
                           Json params, std::chrono::milliseconds timeout);
  Awaitable<void> write_line(AcpProcess& p, std::string line);
  // `aborted` is the loop's own handle state: a stop path's abort ends it without any of
  // the end-of-output work.
  Awaitable<void> reader_loop(std::shared_ptr<AcpProcess> p,
                              std::shared_ptr<agent_io::TaskHandle::State> aborted);
  Awaitable<void> stderr_reader(std::shared_ptr<AcpProcess> p);
  Awaitable<void> stall_watchdog(std::shared_ptr<AcpProcess> p);
  void carry_out(const std::shared_ptr<AcpProcess>& p, AcpRouterState& router, AcpRouted out);
  void end_turn(AcpProcess& p, AcpRouterState& router, const std::string& stop_reason);
  void settle(AcpProcess& p, bool failed);
  // The window hears the turn's final status; one the store refused shows as a failure.
  void settle_status(int64_t task_id, store::TaskStatus status, const std::optional<std::string>& refused);
  // `note`: the window is told the agent was stopped (a stop it asked for needs no note).
  // `by_user`: the stop ends the user's interrupt, which the chat notes too.
  void end_interrupted_turn(AcpProcess& p, bool note = true, bool by_user = false);
  // Out of the registry (its command list too), pending requests failed "stopped", ended.
  std::shared_ptr<AcpProcess> remove_process(int64_t task_id);
  void discard(const std::shared_ptr<AcpProcess>& p);
  void retire(const std::shared_ptr<AcpProcess>& p);
  // Until every agent of the task still ending (see retire) has ended.
  Awaitable<void> wait_for_endings(int64_t task_id);
  void emit(int64_t task_id, DisplayEvent event);
  void drop_open_prompts(int64_t task_id);
  // The tool cards a turn the user cut short left open end as interrupted, as the cut
  // calls read back from the agent's record.
  void end_cut_cards(int64_t task_id);
  // An open prompt the interrupt cancelled, kept as a denial: the window shows it denied.
  void keep_cancelled_answer(int64_t task_id, uint64_t request_id);
  void keep_turn_note(AcpProcess& p, std::string text,
                      std::optional<std::string> level = std::nullopt);
  // The note of an agent that went mid-turn, whose unfinished calls read back as cut by it.
  void keep_crash_note(AcpProcess& p, std::string text);
  static std::optional<uint32_t> turn_ordinal_of(AcpProcess& p);
  std::shared_ptr<AcpProcess> find(int64_t task_id);
  std::shared_ptr<AcpBackgroundTasks> make_background_tasks(const std::shared_ptr<AcpProcess>& p);

  AcpServices s_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<AcpProcess>> procs_;
  // Processes still in their handshake, not yet in procs_ (under mu_): a stop must reach
  // them too, or the agent lives on until its handshake times out.
  std::multimap<int64_t, std::shared_ptr<AcpProcess>> starting_;
  // Agents ended by retire whose trees are still ending, each with its flag set once gone
  // (under mu_).
  std::multimap<int64_t, std::shared_ptr<std::atomic<bool>>> ending_;
  std::mutex commands_mu_;
  std::map<int64_t, std::vector<Json>> agent_commands_;
  std::map<store::CliKind, std::function<Json()>> palettes_;  // under commands_mu_
  std::atomic<uint64_t> generation_{0};
  std::mutex lent_mu_;
  AcpLaunchDigests digests_;                    // under lent_mu_
  AcpBackgroundTasksFactory background_tasks_;  // under lent_mu_
  driver::HeldPrompts held_prompts_;
};

}  // namespace tw::acp
