// The Claude Code driver: runs Claude Code and Qoder tasks as one long-lived stream-JSON
// CLI process per task. Pure pieces (command lines, input lines, output mapping, background
// task rules, workflow and transcript readers, hook settings) are free functions; the live
// processes belong to one ClaudeDriver, which the application keeps for its whole life.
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
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/agent_io/bg_task.h"
#include "drivers/claude/session_files.h"
#include "platform/platform.h"
#include "session/session.h"
#include "store/store.h"

namespace tw::config_files {
class TomlValue;
}

namespace tw::claude {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using session::DisplayEvent;
using store::CliKind;
using store::PermissionMode;

// ---------------------------------------------------------------------------------------
// Command lines

// Arguments of a long-lived stream-JSON session (without the program name). Qoder takes
// no "--verbose" but its effort and context window; Claude Code ignores those two.
std::vector<std::string> build_claude_args(bool qoder, std::string_view model, PermissionMode mode,
                                           const std::optional<std::string>& qoder_effort,
                                           std::optional<uint64_t> context_window,
                                           const std::optional<std::string>& session_id);
// Qoder's "--context-window" text: whole MiB become millions, whole KiB thousands.
std::string qoder_context_window_text(uint64_t tokens);
// The folder name under "projects" of a working directory (one '-' per non-alphanumeric
// character); the session room owns the rule, shared by every transcript reader.
using session::claude_project_dir_name;

// ---------------------------------------------------------------------------------------
// Stream-JSON input lines. nlohmann::json keeps object keys in byte order, which is the
// order the CLI has always been sent; line_text() gives the exact bytes written.

Json claude_content_blocks(const session::MessagePart& part);
Json claude_user_message_line(const std::vector<session::MessagePart>& parts);
Json claude_allow_response(std::string_view request_id, Json updated_input);
Json claude_deny_response(std::string_view request_id, std::string_view message);
Json claude_answer_response(std::string_view request_id, Json questions, Json answers);
Json claude_interrupt_request(std::string_view request_id);
// Compact JSON, invalid UTF-8 replaced, followed by one line feed.
std::string line_text(const Json& line);

// ---------------------------------------------------------------------------------------
// Output line mapping: one line of the CLI's standard output → exactly one display event.

DisplayEvent claude_line_to_events(std::string_view line);
// The event of a text or thinking delta line, read without building a tree; exactly what
// claude_line_to_events answers for it. Nothing for any other line.
std::optional<DisplayEvent> claude_stream_delta(std::string_view line);
// Token usage of a parsed line: its `usage`, only when absent `message.usage`.
std::optional<session::Usage> claude_usage_from_message(const Json& line);
std::optional<session::SubAgentUsage> parse_subagent_usage(const Json* value);
// The text of a tool result's `content` (strings, text blocks joined by '\n', else JSON).
std::string tool_result_text(const Json* content);
std::pair<std::vector<session::WorkflowPhase>, std::vector<session::WorkflowAgent>>
parse_workflow_progress(const Json* value);

// Usage of a main-thread assistant line (not a sidechain, no parent tool use).
std::optional<session::Usage> main_thread_usage(std::string_view line);
// Qoder's `usage.context_usage_ratio` of a result line.
std::optional<double> qoder_context_ratio(bool qoder, std::string_view line);
// The events that close a turn: `usage` (when a usage or a ratio is known), then `result`.
std::vector<DisplayEvent> turn_end_events(const std::optional<session::Usage>& last_usage,
                                          bool is_error, std::optional<double> ratio);

// ---------------------------------------------------------------------------------------
// Background tasks

// The record, its class and its event are agent_io's, shared with the other drivers.
using agent_io::BgTask;
using agent_io::BgTaskClass;
using agent_io::bg_task_event;
using agent_io::classify_bg_task;

// The path after "Output is being written to: " up to and including ".output".
std::optional<std::string> parse_bg_output_path(std::string_view text);

// ---------------------------------------------------------------------------------------
// Workflows

struct WorkflowSnapshot {
  std::vector<session::WorkflowPhase> phases;
  std::vector<session::WorkflowAgent> agents;
  std::optional<session::SubAgentUsage> usage;
};
// `workflowName` of <folder>/manifest.json; nothing when unreadable.
std::optional<std::string> read_workflow_manifest_name(const fs::path& folder);
// The `result` of a finished run's output ({runId, result}), else the text unchanged.
std::string workflow_result_text(std::string_view text);
std::optional<WorkflowSnapshot> parse_workflow_snapshot(std::string_view text);
// The trimmed content of a notification's output file; nothing when absent or empty.
std::optional<std::string> read_workflow_output(const std::optional<std::string>& path);

// ---------------------------------------------------------------------------------------
// Sub-agent transcripts

std::optional<fs::path> find_subagent_transcript(const fs::path& subagents_dir,
                                                 std::string_view tool_use_id);
uint64_t count_transcript_lines(const fs::path& transcript);
// Events of the complete lines after `position`, and the new position (in lines).
std::pair<std::vector<DisplayEvent>, uint64_t> tail_transcript_lines(std::string_view text,
                                                                     std::string_view tool_use_id,
                                                                     uint64_t position);
std::vector<DisplayEvent> nested_line_to_events(const Json& line, std::string_view tool_use_id);
std::vector<Json> visible_transcript_lines(std::string_view text);

// ---------------------------------------------------------------------------------------
// Launch settings

struct ClaudeProviderLaunch {
  std::string model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> opus_model;
  std::optional<std::string> sonnet_model;
  std::optional<std::string> haiku_model;
  bool api_key_style = false;
  bool operator==(const ClaudeProviderLaunch&) const = default;
};

// A child's proxy and the user's variables: the same for every agent family.
using agent_io::ProxyEnv;
using agent_io::apply_proxy_env;
using agent_io::apply_env_vars;

// Everything that decides how a process is started; a different one restarts it.
struct ClaudeLaunch {
  ClaudeProviderLaunch provider;
  std::vector<store::EnvVar> env;
  std::optional<ProxyEnv> proxy;
  std::optional<std::string> qoder_effort;
  store::Effort effort = store::Effort::kHigh;
  PermissionMode permission_mode = PermissionMode::kDefault;
  CliKind cli_kind = CliKind::kClaude;
  std::optional<uint64_t> context_window;
  bool operator==(const ClaudeLaunch&) const = default;
};
bool claude_launch_changed(const ClaudeLaunch& running, const ClaudeLaunch& requested);

// The environment a task process gets on top of `base` (the application's own).
platform::Environment claude_process_env(platform::Environment base, const ClaudeLaunch& launch);

// ---------------------------------------------------------------------------------------
// The live process of a task

enum class TurnState : uint8_t { kIdle = 0, kRunning = 1, kAwaitingUser = 2 };

struct AskUserQuestionPending {
  std::string request_id;
  Json questions;
};
struct PermissionRequestPending {
  std::string request_id;
  std::string tool_name;
  Json input;
};
using PendingInteraction = std::variant<AskUserQuestionPending, PermissionRequestPending>;
// The remote bridge's description of a pending control (keys in byte order).
Json pending_interaction_to_json(const PendingInteraction& interaction);

// A user message written to the CLI and not yet echoed back.
struct PendingSend {
  std::vector<session::UserSegmentWire> segments;
  std::optional<fs::path> sidecar;
  uint32_t ordinal = 0;
};

using agent_io::StdinWriter;
using agent_io::TaskHandle;

struct ClaudeProcess {
  std::unique_ptr<platform::ChildProcess> child;
  std::shared_ptr<StdinWriter> stdin_writer;
  ClaudeLaunch launch;
  uint64_t launch_id = 0;
  uint64_t plugin_generation = 0;
  std::optional<TaskHandle> reader_task;
  std::optional<TaskHandle> tail_task;
  std::optional<std::string> session_id;
  std::string cwd;
  std::chrono::steady_clock::time_point last_active{};
  TurnState turn_state = TurnState::kRunning;
  bool interrupted = false;
  uint32_t next_ordinal = 0;
  // The prompt ids of the transcript when the turn in flight began: those of every
  // finished turn (taken at each send and again at each turn end).
  std::set<std::string> prompt_ids;
  std::optional<PendingSend> pending_send;
  std::optional<PendingInteraction> pending_interaction;
  std::set<std::string> question_tool_use_ids;
  std::map<std::string, BgTask> bg_tasks;
  std::set<std::string> subagent_tool_use_ids;
  std::map<std::string, Json> tool_inputs;
  std::map<std::string, std::string> pending_output_paths;
  std::map<std::string, std::string> send_message_targets;

  bool qoder() const { return launch.cli_kind == CliKind::kQoder; }
};

// Background task bookkeeping on a record; callers hold the registry lock.
void register_bg_task(ClaudeProcess& proc, const std::string& bg_task_id,
                      const std::string& tool_use_id, const std::string& kind,
                      const std::string& description, BgTaskClass cls,
                      std::optional<uint16_t> port, const std::optional<fs::path>& subagents_dir);
std::optional<BgTask> register_agent_from_meta(ClaudeProcess& proc, const fs::path& subagents_dir,
                                               const std::string& agent_id,
                                               const std::string& status,
                                               const std::optional<std::string>& description);
std::optional<std::string> attach_bg_output_path(ClaudeProcess& proc, const std::string& tool_use_id,
                                                 const std::string& path);
std::vector<std::pair<std::string, BgTask>> running_bg_tasks(const ClaudeProcess& proc);

// `claude_procs`: the live process of each task, by task id. The lock is held only for
// short map reads and updates, never across process I/O, a store call or an emission.
class ClaudeProcesses {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(map_);
  }
  // Runs `f` on the task's record when one is registered; false when none is.
  template <class F>
  bool with_task(int64_t task_id, F&& f) {
    std::lock_guard lock(mu_);
    auto it = map_.find(task_id);
    if (it == map_.end()) return false;
    f(*it->second);
    return true;
  }
  bool contains(int64_t task_id) {
    std::lock_guard lock(mu_);
    return map_.count(task_id) != 0;
  }

 private:
  std::mutex mu_;
  std::map<int64_t, std::unique_ptr<ClaudeProcess>> map_;
};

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
  // Empty: no checkpoints. It runs on the blocking pool and reports failure by throwing.
  std::function<void(int64_t task_id, const std::string& cwd, uint32_t ordinal)> capture_checkpoint;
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
};

class ClaudeDriver : public std::enable_shared_from_this<ClaudeDriver> {
 public:
  static std::shared_ptr<ClaudeDriver> create(DriverServices services);
  ~ClaudeDriver();

  ClaudeProcesses& procs() { return procs_; }
  const DriverServices& services() const { return services_; }

  // Starts or reuses the task's process and writes the user's turn to it. Changes no
  // status and emits nothing: the caller marked the task running, the reader ends the turn.
  asio::awaitable<void> claude_send_turn(SendTurn turn);
  // Writes one JSON line to the task's process. Internal "no live process" without one.
  asio::awaitable<void> claude_write_line(int64_t task_id, const Json& line);
  asio::awaitable<void> claude_answer_question(int64_t task_id, std::string request_id,
                                               Json questions, Json answers);
  // Clears the pending interaction of a permission request answered by the respond path.
  void clear_pending_permission(int64_t task_id);
  asio::awaitable<void> claude_interrupt(int64_t task_id);
  std::optional<PendingInteraction> pending_interaction(int64_t task_id);

  // Ends the task's process tree; the prompt ids of the transcript before the turn that
  // was in flight (the baseline a stop rolls back to), or nothing when the task had no
  // process or its process was between turns.
  asio::awaitable<std::optional<std::set<std::string>>> stop_claude_process(int64_t task_id);
  asio::awaitable<size_t> stop_all_claude_processes();
  // Ends processes idle for more than `idle_limit` at `now`; the number ended.
  asio::awaitable<size_t> reap_idle_once(std::chrono::steady_clock::time_point now,
                                         std::chrono::steady_clock::duration idle_limit =
                                             std::chrono::seconds(3600));
  // Every 60 s, forever (start once at application set-up).
  asio::awaitable<void> reap_idle_claude_processes();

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
  asio::awaitable<void> reader_loop(asio::posix::stream_descriptor out, int64_t task_id,
                                    uint64_t launch_id, std::shared_ptr<TaskHandle::State> abort);
  asio::awaitable<void> tail_subagents_loop(int64_t task_id, uint64_t launch_id,
                                            std::shared_ptr<TaskHandle::State> abort);
  asio::awaitable<void> poll_workflow_snapshot(int64_t task_id, uint64_t launch_id,
                                               std::string bg_task_id, std::string tool_use_id,
                                               fs::path transcript_dir);
  asio::awaitable<void> end_process(std::unique_ptr<ClaudeProcess> proc);
  uint64_t plugin_generation() const;

  DriverServices services_;
  ClaudeProcesses procs_;
};

// The interrupt request id: "int-" and a process-wide counter starting at 1.
std::string next_interrupt_request_id();

// ---------------------------------------------------------------------------------------
// One-shot calls (commit messages)

struct OneshotResult {
  std::optional<std::string> result;
  std::optional<std::string> session_id;
  std::optional<bool> is_error;
};
std::vector<std::string> build_claude_oneshot_args(std::string_view model);
platform::Environment claude_oneshot_env(platform::Environment base,
                                         const std::vector<store::EnvVar>& env,
                                         const ClaudeProviderLaunch& launch,
                                         const std::optional<ProxyEnv>& proxy);
// Runs the CLI once with the prompt on standard input; blocking (call it on the blocking
// pool). The limit is 120 s from the moment standard input is closed.
OneshotResult run_claude_oneshot(CliKind kind, const std::optional<std::string>& configured_path,
                                 const std::string& cwd, const std::vector<store::EnvVar>& env,
                                 std::string_view prompt, const ClaudeProviderLaunch& launch,
                                 const std::optional<ProxyEnv>& proxy,
                                 std::chrono::milliseconds limit = std::chrono::seconds(120));
OneshotResult parse_oneshot_output(std::string_view stdout_text);

// ---------------------------------------------------------------------------------------
// Claude-style hook settings

// One hook handler, with the field names of a Claude `settings.json` handler. Handler
// types are "command", "http", "prompt", "agent" and "mcp_tool"; which fields each type
// needs is checked by the editors, never when reading.
struct HookAction {
  std::string type;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> command_windows;  // "commandWindows"
  std::optional<std::string> shell;
  std::optional<uint32_t> timeout;
  std::optional<std::string> status_message;  // "statusMessage"
  std::optional<bool> async;
  std::optional<bool> async_rewake;  // "asyncRewake"
  std::optional<std::string> if_condition;  // "if"
  std::optional<std::string> url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::vector<std::string>> allowed_env_vars;  // "allowedEnvVars"
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> server;
  std::optional<std::string> tool;
  std::optional<Json> input;
  // Keys of the handler that are none of the above, carried along unchanged.
  std::map<std::string, Json> other;
  bool operator==(const HookAction&) const = default;
};

// A TOML value as JSON: date-times as their TOML text, non-finite floats as null.
// Tables (inline or not) become objects.
Json toml_value_to_json(const config_files::TomlValue& value);
// Reads one handler table. Never fails: a field of the wrong type reads as absent (`type`
// as the empty text); other keys holding [sections] or arrays of tables are dropped.
HookAction hook_action_from_toml(const config_files::TomlValue& table);
// The handler as a settings.json object: the fields that are present, then the other keys.
Json hook_action_to_json(const HookAction& action);

enum class HookScope { kUser, kProjectShared, kProjectLocal };
// Removes the group `group_id` ("source::event::position") from a settings value.
void claude_hooks_locate_group(Json& settings, HookScope scope, std::string_view group_id);
// The managed settings (the first of `paths` that exists), or nothing.
std::optional<Json> read_claude_managed_settings(const std::vector<fs::path>& paths);
std::vector<fs::path> claude_managed_settings_paths();
bool managed_disable_all_hooks(const std::vector<fs::path>& paths);

}  // namespace tw::claude
