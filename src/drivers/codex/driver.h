// The live Codex app-servers of tasks: one long-lived process per task spoken to in
// JSON-RPC over its standard input and output. The registry, the request link with its
// reply slots, the reader that turns the server's output into display events, and the
// ways a process ends (stop, restart, idle reaping, end of output). Included through
// codex.h; the application keeps one CodexDriver for its whole life.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "dispatch/app.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/codex/launch.h"
#include "platform/orphan_guard.h"
#include "platform/process.h"
#include "session/display_event.h"
#include "session/emitter.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/settings.h"

namespace tw::codex {

namespace asio = boost::asio;
using agent_io::StdinWriter;
using agent_io::TaskHandle;

// ---------------------------------------------------------------------------------------
// Request numbering and reply slots of one process

using RpcOutcome = std::variant<nlohmann::json, CodexRpcError>;

class CodexRpcLink {
 public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, RpcOutcome)>;

  // Ids start at 1 on every new process.
  int64_t take_id() { return next_id_.fetch_add(1); }
  // A slot waiting for the answer to `id` (a slot already under that id is closed).
  std::shared_ptr<Channel> register_pending(int64_t id, const asio::any_io_executor& ex);
  // False when no slot waits for `id` (the answer is dropped).
  bool complete(int64_t id, RpcOutcome outcome);
  void forget(int64_t id);
  // Every waiting slot sees its channel closed (the process is gone).
  void close_all();
  size_t pending_count();

 private:
  std::atomic<int64_t> next_id_{1};
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Channel>> pending_;
};

// ---------------------------------------------------------------------------------------
// The registry

enum class CodexTurnState : uint8_t { kIdle = 0, kRunning = 1, kAwaitingUser = 2 };

// The model provider a turn goes to, as its failures name it; none for Codex's own login.
struct CodexProviderLabel {
  std::string name;
  std::string address;  // where the model calls go: the provider's URL, past the relay
  bool operator==(const CodexProviderLabel&) const = default;
};

// An approval request waiting for the user: the JSON-RPC id to answer and which answer
// shape it wants (a command or file change takes a decision, an MCP tool call an action).
struct CodexPendingApproval {
  int64_t rpc_id = 0;
  bool mcp_tool = false;
  bool session_offered = false;  // an MCP tool call Codex may remember for its session
  bool operator==(const CodexPendingApproval&) const = default;
};
using CodexPendingApprovals = std::map<std::string, CodexPendingApproval>;

struct CodexProcess {
  std::unique_ptr<platform::ChildProcess> child;
  std::shared_ptr<StdinWriter> stdin_writer;
  std::shared_ptr<CodexRpcLink> link;
  CodexLaunchKey launch_key;
  uint64_t generation = 0;
  // Codex's MCP servers changed after the server read them as it started: it is started
  // again, on its thread, at the first send that finds it between turns.
  bool mcp_servers_stale = false;
  std::optional<TaskHandle> reader_task;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::chrono::steady_clock::time_point last_activity{};
  bool initialized = false;
  CodexTurnState turn_state = CodexTurnState::kRunning;
  // Approval requests waiting for the user, by the request id the window shows (the
  // JSON-RPC id as text). Several may wait at once; each is answered exactly once.
  CodexPendingApprovals pending_approvals;
  std::optional<session::Usage> last_usage;
  SubAgentThreads sub_agent_threads;
  std::set<std::string> shown_warnings;
  // The last lines of standard error: a server that ends before it answers says why there.
  std::shared_ptr<agent_io::StderrTail> stderr_tail;

  // Of the turn started last: its provider, the command items it started (by thread), so
  // that an interrupt ends their processes, which Codex leaves running; and its model calls
  // that Codex retries without a limit (a connection that fails, "waiting for network"):
  // how many, the last reason, the bound armed for them (0: none) and, once the driver gave
  // up on them, the failure the turn ends with.
  std::optional<CodexProviderLabel> provider;
  // The turn's approval policy: under "never" (full access) an MCP tool call is allowed
  // without asking, as Codex runs commands.
  std::string approval_policy;
  std::optional<uint32_t> turn_ordinal;
  std::map<std::string, std::set<std::string>> turn_commands;
  uint64_t unbounded_retries = 0;
  std::string last_retry_reason;
  uint64_t retry_watch = 0;
  std::optional<std::string> abandoned;
};

using CodexProcesses = agent_io::ProcessRegistry<CodexProcess>;

// ---------------------------------------------------------------------------------------
// The driver

struct CodexDriverServices {
  dispatch::App* app = nullptr;
  store::StoreHandle store;
  session::TaskEventEmitter* emitter = nullptr;
  std::shared_ptr<platform::OrphanGuard> guard;
  // The environment every child starts from; empty means this process's environment.
  std::function<platform::Environment()> base_env;
  // The data directory (the relay's Codex home lives below it). Empty: none.
  std::filesystem::path data_dir;
  // Skills visible from a working directory (name → SKILL.md path). Empty: none.
  std::function<SkillIndex(const std::string& cwd)> list_skills;
  size_t max_line_bytes = size_t{16} << 20;
  // A server that never answers must not keep the task running for ever.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
  // How long a turn goes on after its first model call that Codex retries without a limit
  // (an address that does not answer) before it ends as a failure.
  std::chrono::milliseconds unanswered_provider_limit = std::chrono::seconds(20);
};

struct CodexSendTurn {
  int64_t task_id = 0;
  std::string cwd;
  std::optional<std::string> thread_id;
  CodexLaunch launch;
  std::vector<store::EnvVar> env_vars;
  std::optional<ProxySettings> proxy;
  std::vector<session::MessagePart> parts;
  std::vector<session::DisplaySegment> segments;
  std::optional<CodexProviderLabel> provider;
  // The turn's approval policy: under "never" (full access) an MCP tool call is allowed
  // without asking, as Codex runs commands.
  std::string approval_policy;
  // The turn's user message as the window numbered it, which the notes the turn ends with
  // are kept with; none when the send named none.
  std::optional<uint32_t> user_ordinal;
};

class CodexDriver : public std::enable_shared_from_this<CodexDriver> {
 public:
  static std::shared_ptr<CodexDriver> create(CodexDriverServices services);
  ~CodexDriver();

  CodexProcesses& procs() { return procs_; }
  const CodexDriverServices& services() const { return services_; }

  // Starts or reuses the task's app-server, performs the handshake once per process,
  // resumes or starts the thread and starts the turn. Returns once the server accepted
  // the turn; the reader reports the rest. Throws AppError with the user's text.
  Awaitable<void> codex_send_turn(CodexSendTurn turn);
  // One request on the task's process and its result; AppError "no live codex process",
  // "codex {method} 错误 {code}: {message}", "codex {method} 响应通道关闭" or
  // "codex {method} 响应超时".
  Awaitable<nlohmann::json> codex_request(
      int64_t task_id, std::string method, nlohmann::json params,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  Awaitable<void> codex_write_line(int64_t task_id, std::string line);
  // The user's answer to an approval: a command or file change is accepted only for
  // exactly "allow"; an MCP tool call as codex_mcp_tool_answer says. False (nothing
  // written) when the request id is not pending.
  Awaitable<bool> answer_approval(int64_t task_id, std::string request_id, std::string behavior);
  // Declines every waiting approval, asks the server to interrupt the current turn, then
  // ends the command processes the turn started (Codex leaves them running); the server
  // and the thread stay.
  Awaitable<void> codex_interrupt(int64_t task_id);
  // Marks every live process to be started again at its next send between turns.
  void mark_mcp_servers_stale();
  // Ends the task's process tree (declining its approvals first). Nothing without one.
  Awaitable<void> stop_codex_process(int64_t task_id);
  Awaitable<size_t> stop_all_codex_processes();
  Awaitable<size_t> reap_idle_once(
      std::chrono::steady_clock::time_point now,
      std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(3600));
  Awaitable<void> reap_idle_codex_processes();

  void emit_task_status(int64_t task_id, store::TaskStatus status);
  void emit_display(int64_t task_id, session::DisplayEvent event);

 private:
  explicit CodexDriver(CodexDriverServices services);
  struct Reader;
  Awaitable<void> reader_loop(StreamDescriptor out, int64_t task_id, uint64_t generation,
                              std::shared_ptr<CodexRpcLink> link,
                              std::shared_ptr<TaskHandle::State> abort);
  // Registers a new process for the task (restarting one with another launch key).
  Awaitable<void> ensure_process(const CodexSendTurn& turn, const CodexLaunchKey& key);
  Awaitable<void> send_turn_steps(CodexSendTurn turn);
  Awaitable<std::string> codex_thread_start(int64_t task_id, const std::string& cwd,
                                            const CodexLaunch& launch);
  Awaitable<void> decline_approvals(int64_t task_id, CodexPendingApprovals approvals);
  Awaitable<void> end_turn_commands(int64_t task_id,
                                    std::map<std::string, std::set<std::string>> commands);
  // Armed by the reader at a turn's first call Codex retries without a limit: when the
  // bound passes with the watch still set, the turn is interrupted and ends as failed.
  Awaitable<void> give_up_unanswered(int64_t task_id, uint64_t generation, uint64_t watch);
  Awaitable<void> end_process(std::unique_ptr<CodexProcess> proc);

  CodexDriverServices services_;
  CodexProcesses procs_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> watches_{0};
};

// ---------------------------------------------------------------------------------------
// Short-lived app-servers for thread fork and rollback

// Turns a fork through user ordinal N rolls back from the new thread of T turns (it keeps
// turns 0 to N), and turns a rollback keeping M takes off a thread of T turns.
uint64_t fork_rollback_turns(uint64_t turns, uint64_t through_ordinal);
uint64_t rollback_turns(uint64_t turns, uint64_t keep);
// The number of elements of result.thread.turns (0 when missing or not an array).
uint64_t thread_turn_count(const nlohmann::json& result);

struct TransientOptions {
  dispatch::App* app = nullptr;
  store::StoreHandle store;
  std::shared_ptr<platform::OrphanGuard> guard;
  std::function<platform::Environment()> base_env;
  std::filesystem::path data_dir;
  CodexLaunch launch;
  std::string cwd;
  // Counted from the spawn: a server stuck anywhere (starting, initialising, answering)
  // is ended at the limit.
  std::chrono::milliseconds limit = std::chrono::seconds(15);
};

// Forks `thread` on a fresh app-server so that the new thread holds the turns through
// user ordinal `through`; the new thread id. AppError "thread/fork 超时" at the limit,
// else the texts of the server's answers. The server is always ended before returning.
Awaitable<std::string> codex_fork_thread_transient(TransientOptions options, std::string thread,
                                                   uint32_t through);
// Rolls `thread` back in place to its first `keep` turns ("thread/rollback 超时").
Awaitable<void> codex_rollback_thread_transient(TransientOptions options, std::string thread,
                                                uint32_t keep);

}  // namespace tw::codex
