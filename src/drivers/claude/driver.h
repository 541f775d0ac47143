// ClaudeDriver: the live Claude Code / Qoder processes of tasks, one long-lived
// stream-JSON CLI process per task, with what it borrows from the application, the
// turns it sends, its reader, tickers and the ways a process ends. Included through
// claude.h; the application keeps one ClaudeDriver for its whole life.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"

#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "drivers/claude/process.h"
#include "platform/orphan_guard.h"
#include "platform/process.h"
#include "session/display_event.h"
#include "session/emitter.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/connection.h"
#include "store/enums.h"

namespace tw::claude {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using session::DisplayEvent;

// ---------------------------------------------------------------------------------------
// The driver

// What the driver needs from the rest of the application. `app` and `emitter` must
// outlive the driver; the hooks may be empty.
struct DriverServices {
  dispatch::App* app = nullptr;
  store::StoreHandle store;
  session::TaskEventEmitter* emitter = nullptr;
  std::shared_ptr<platform::OrphanGuard> guard;
  // The process-wide plugin generation (bumped by every plugin or marketplace change);
  // null reads as 0.
  const std::atomic<uint64_t>* plugin_generation = nullptr;
  // Snapshots the work tree as the checkpoint of a user message (the git subsystem's).
  // Empty: no checkpoints. It runs on the blocking pool and answers why the checkpoint
  // could not be taken (having logged it), none when it was; a throw counts as a failure.
  std::function<std::optional<std::string>(int64_t task_id, const std::string& cwd, uint32_t ordinal)>
      capture_checkpoint;
  // Hands a `bgtask/changed` payload to the paired devices (the remote bridge's).
  std::function<void(const Json& payload)> bridge_push_bg_task_changed;
  // The environment every child starts from; empty means this process's environment.
  std::function<platform::Environment()> base_env;
  // An output line longer than this is dropped (with one log line) instead of growing the
  // reader's buffer without bound.
  size_t max_line_bytes = size_t{64} << 20;
};

// One user turn for claude_send_turn.
struct SendTurn {
  int64_t task_id = 0;
  std::vector<session::MessagePart> parts;
  std::vector<session::DisplaySegment> segments;
  ClaudeLaunch launch;
  std::optional<std::string> session_id;
  std::string cwd;
  // The turn's user message as the window numbered it, which the notes the turn ends with
  // are kept with; none when the send named none.
  std::optional<uint32_t> user_ordinal;
};

class ClaudeDriver : public std::enable_shared_from_this<ClaudeDriver> {
 public:
  static std::shared_ptr<ClaudeDriver> create(DriverServices services);
  ~ClaudeDriver();

  ClaudeProcesses& procs() { return procs_; }
  const DriverServices& services() const { return services_; }

  // Starts or reuses the task's process and writes the user's turn to it. Changes no
  // status and emits nothing: the caller marked the task running, the reader ends the turn.
  Awaitable<void> claude_send_turn(SendTurn turn);
  // Writes one JSON line to the task's process. Internal "no live process" without one.
  Awaitable<void> claude_write_line(int64_t task_id, const Json& line);
  Awaitable<void> claude_answer_question(int64_t task_id, std::string request_id, Json questions,
                                         Json answers);
  // Marks every live process of `family` (Claude Code or Qoder) to be started again, on its
  // session, at the first send that finds it between turns.
  void mark_mcp_servers_stale(CliKind family);
  // Clears the pending interaction of a permission request answered by the respond path.
  void clear_pending_permission(int64_t task_id);
  Awaitable<void> claude_interrupt(int64_t task_id);
  std::optional<PendingInteraction> pending_interaction(int64_t task_id);

  // Ends the task's process tree; the prompt ids of the transcript before the turn that
  // was in flight (the baseline a stop rolls back to), or nothing when the task had no
  // process or its process was between turns.
  Awaitable<std::optional<std::set<std::string>>> stop_claude_process(int64_t task_id);
  Awaitable<size_t> stop_all_claude_processes();
  // Ends processes idle for more than `idle_limit` at `now`; the number ended.
  Awaitable<size_t> reap_idle_once(
      std::chrono::steady_clock::time_point now,
      std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(3600));
  // Every 60 s, forever (start once at application set-up).
  Awaitable<void> reap_idle_claude_processes();

  // Window events the driver sends outside a task's display events.
  void emit_task_status(int64_t task_id, store::TaskStatus status);
  void emit_display(int64_t task_id, DisplayEvent event);
  void emit_user_send_canceled(int64_t task_id, uint32_t ordinal);
  // `bgtask/changed` to the paired devices and the window.
  void report_bg_task(int64_t task_id, const std::string& bg_task_id, const BgTask& task,
                      const std::optional<std::string>& summary);
  void fail_running_bg_tasks(int64_t task_id, const std::vector<std::pair<std::string, BgTask>>& tasks);
  void register_workflow_task(int64_t task_id, const std::string& bg_task_id,
                              const std::string& tool_use_id, const std::string& workflow_name,
                              const std::string& summary);

  // One tick of a process's sub-agent tail and workflow poller (exposed for tests).
  struct TailState {
    std::map<std::string, fs::path> transcripts;
    std::map<fs::path, uint64_t> positions;
  };
  // False once the task's process is gone or another launch.
  bool tail_subagents_tick(int64_t task_id, uint64_t launch_id, TailState& state);
  struct PollState {
    std::optional<fs::file_time_type> last_mtime;
  };
  // False when the poller should end.
  bool poll_workflow_tick(int64_t task_id, uint64_t launch_id, const std::string& bg_task_id,
                          const std::string& tool_use_id, const fs::path& snapshot, PollState& state);

 private:
  explicit ClaudeDriver(DriverServices services);
  struct Reader;
  Awaitable<void> reader_loop(StreamDescriptor out, int64_t task_id, uint64_t launch_id,
                              std::shared_ptr<TaskHandle::State> abort);
  Awaitable<void> tail_subagents_loop(int64_t task_id, uint64_t launch_id,
                                      std::shared_ptr<TaskHandle::State> abort);
  Awaitable<void> poll_workflow_snapshot(int64_t task_id, uint64_t launch_id,
                                         std::string bg_task_id, std::string tool_use_id,
                                         fs::path transcript_dir);
  Awaitable<void> end_process(std::unique_ptr<ClaudeProcess> proc);
  uint64_t plugin_generation() const;

  DriverServices services_;
  ClaudeProcesses procs_;
};

// The interrupt request id: "int-" and a process-wide counter starting at 1.
std::string next_interrupt_request_id();

}  // namespace tw::claude
