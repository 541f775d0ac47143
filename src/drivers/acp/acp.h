// The ACP driver: Kimi Code and Hermes tasks run as one `<cli> acp` child per task that
// speaks JSON-RPC 2.0, one object per line. Pure pieces (framing, the router, the
// session-update mapping, option choice, launch fingerprint) are free functions; the live
// processes belong to one AcpDriver, which the application keeps for its whole life.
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
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "drivers/agent_io/agent_io.h"
#include "platform/platform.h"
#include "session/session.h"
#include "store/store.h"

namespace tw::acp {

using Json = nlohmann::json;
using session::DisplayEvent;

enum class AcpFamily : uint8_t { kKimi = 0, kHermes = 1 };

// "Kimi Code" / "Hermes": log lines and messages.
std::string_view acp_product_label(AcpFamily family);
// "Kimi" / "Hermes": the few log lines that use the short name.
std::string_view acp_debug_name(AcpFamily family);
// kimi → Kimi Code, hermes → Hermes; none for any other family.
std::optional<AcpFamily> acp_family_of(store::CliKind kind);

// A line longer than this is dropped whole by the reader.
inline constexpr size_t kMaxLineBytes = 16u << 20;

// ---------------------------------------------------------------------------------------
// Framing

namespace msg {
struct Request {
  uint64_t id = 0;
  std::string method;
  Json params;
};
struct Response {
  uint64_t id = 0;
  std::optional<Json> result;        // present whenever the line has "result", null too
  std::optional<std::string> error;  // "message" of "error", else "unknown"
};
struct Notification {
  std::string method;
  Json params;
};
}  // namespace msg
using AcpMessage = std::variant<msg::Request, msg::Response, msg::Notification>;

// None for anything that is not a message. Invalid UTF-8 is replaced before parsing, so a
// damaged text member does not cost the whole line.
std::optional<AcpMessage> parse_acp_message(std::string_view line);
// Compact JSON, members in byte order at every level, one "\n".
std::string acp_request_line(uint64_t id, std::string_view method, const Json& params);
std::string acp_response_line(uint64_t id, const Json& result);
std::string acp_error_response_line(uint64_t id, int64_t code, std::string_view message);
std::string acp_notification_line(std::string_view method, const Json& params);

// ---------------------------------------------------------------------------------------
// Session updates → display events

struct KimiBgStart {
  std::string tool_call_id;
  std::string task_id;
  std::string kind;  // local_agent, local_bash
  std::string description;
  std::string command;
  std::optional<std::string> subagent_type;
  bool operator==(const KimiBgStart&) const = default;
};

struct AcpOpenToolCall {
  std::string title;
  std::string kind;
  std::string content;
  std::optional<Json> raw_input;
  bool emitted = false;
};

// Lives as long as one reader loop; touched only by it.
struct AcpUpdateState {
  explicit AcpUpdateState(AcpFamily f = AcpFamily::kKimi) : family(f) {}
  std::vector<Json> available_commands;
  std::vector<KimiBgStart> pending_bg_starts;
  std::optional<Json> last_usage_update;
  std::map<std::string, AcpOpenToolCall> open_tool_calls;
  std::map<std::string, std::string> subagent_parents;
  AcpFamily family;
};

std::vector<DisplayEvent> map_acp_session_update(AcpUpdateState& state, const Json& update,
                                                 const std::optional<std::string>& agent_id);
std::string acp_tool_display_name(AcpFamily family, std::string_view title);
std::string acp_first_content_text(const Json& update);
void normalize_acp_tool_input(AcpFamily family, std::string_view name, Json& input);
std::optional<KimiBgStart> detect_kimi_bg_start(std::string_view title, const Json* raw_input,
                                                std::string_view output);

// ---------------------------------------------------------------------------------------
// Router

// The id of the turn's session/prompt; the send path sets it, the router clears it.
struct PromptIdCell {
  std::mutex mu;
  std::optional<uint64_t> id;
};

struct AcpRouterState {
  AcpRouterState(std::shared_ptr<PromptIdCell> prompt, AcpFamily family)
      : update(family), family(family), prompt_request_id(std::move(prompt)) {}
  std::optional<session::Usage> last_prompt_usage;
  AcpUpdateState update;
  AcpFamily family;
  std::shared_ptr<PromptIdCell> prompt_request_id;
};

using ReplyOutcome = std::variant<Json, std::string>;  // result, or an error text
namespace routed {
struct Event { DisplayEvent event; };
struct Reply { uint64_t id = 0; ReplyOutcome outcome; };
struct CommandsChanged { std::vector<Json> commands; };
struct ConfigOptions { Json value; };
struct UsageUpdate { Json update; };
struct SessionId { std::string id; };
struct TurnEnded { std::string stop_reason; };
struct PermissionRequest { std::string title; Json input; uint64_t id = 0; };
struct NotImplemented { std::string message; uint64_t id = 0; };
struct BgStart { KimiBgStart start; };
}  // namespace routed
using AcpRouted = std::variant<routed::Event, routed::Reply, routed::CommandsChanged, routed::ConfigOptions,
                               routed::UsageUpdate, routed::SessionId, routed::TurnEnded, routed::PermissionRequest,
                               routed::NotImplemented, routed::BgStart>;

std::vector<AcpRouted> route_acp_message(AcpRouterState& state, std::string_view line);
// Hermes' usage of a prompt result; none for Kimi Code, without usage, or all zero.
std::optional<session::Usage> acp_prompt_usage(AcpFamily family, const Json& result);

// ---------------------------------------------------------------------------------------
// Permission answers

// True when `options` is an array holding an object whose text `optionId` equals `id`.
bool acp_options_contain(const std::optional<Json>& options, std::string_view id);
// The option that stands for the user's behavior (only "allow" and "allow_always" allow).
std::string pick_acp_option(bool is_hermes, const std::optional<Json>& options, std::string_view behavior);
// {"outcome":{"optionId":<option>,"outcome":"selected"}}
Json acp_selected_outcome(std::string_view option_id);
// The request id of an ACP prompt: digits, one leading "+" allowed, fits 64 bits.
std::optional<uint64_t> parse_acp_request_id(std::string_view text);

// ---------------------------------------------------------------------------------------
// Launch

struct AcpLaunchFingerprint {
  std::string cwd;
  std::string cli;
  std::string mcp;
  std::string plugins;
  std::optional<std::string> model_key;
  std::optional<std::string> proxy_url;
  std::optional<std::string> no_proxy;
  bool operator==(const AcpLaunchFingerprint&) const = default;
};

std::optional<std::string> acp_model_key(AcpFamily family, const std::optional<std::string>& model,
                                         const std::optional<std::string>& thinking);
// A stable 64-bit hash of the installed-plugin registry (path and text) as lowercase hex.
std::string kimi_plugins_digest();
// The same over <kimi home>/mcp.json and <cwd>/.mcp.json.
std::string kimi_mcp_digest(const std::filesystem::path& cwd);
std::optional<std::pair<std::string, std::string>> split_provider_model(const std::optional<std::string>& text);
Json acp_session_params(std::string_view cwd);
Json redact_session_ids(const Json& value);
// "acp" for Kimi Code; "acp", "--accept-hooks" for Hermes.
std::vector<std::string> acp_spawn_args(AcpFamily family);
// The id in a session/new result: the first text among sessionId, id, session_id; an
// empty text counts as missing. Throws AppError::internal with the handshake's message.
std::string acp_session_id_of(const Json& result, std::string_view source, AcpFamily family);

// ---------------------------------------------------------------------------------------
// Kimi Code's own log

// The latest " ERROR " line of the log's last 64 KiB and its "Error:" detail. The log's
// wall-clock time is read in the local zone and compared with `since` (UTC).
std::optional<std::string> kimi_log_last_error(std::string_view log,
                                               std::optional<std::chrono::system_clock::time_point> since);
std::optional<std::string> kimi_log_error_since(std::optional<std::chrono::system_clock::time_point> since);

// ---------------------------------------------------------------------------------------
// Session configuration options

// The currentValue text of the first entry with that id (none when it is not text).
std::optional<std::string> acp_config_current_value(const Json& config_options, std::string_view id);
// True when an entry with that id offers the value among its options.
bool acp_config_offers_value(const Json& config_options, std::string_view id, std::string_view value);
// "k3" → "kimi-code/k3"; empty, "provider:…" and texts with "/" stay as they are.
std::string normalize_kimi_model_id(std::string_view model);
// What a stored option value becomes on a live Kimi session.
std::string kimi_config_target(std::string_view option_id, std::string_view stored);
inline constexpr std::string_view kKimiEnvModelMarker = "__kimi_env_model__";

// "{label} 进程意外退出,本轮中断;下次发送将自动恢复会话"
std::string acp_unexpected_exit_text(AcpFamily family);
inline constexpr std::string_view kHermesStallNotice =
    "长时间无响应——可能卡在工具执行(如 terminal 环境构建,hermes 上游已知问题);可停止任务或继续等待。";

// ---------------------------------------------------------------------------------------
// Kimi background tasks

// One status file: its status (non-empty text) and exit code, none when it is not that.
struct KimiTaskStatus {
  std::string status;
  std::optional<int64_t> exit_code;
  bool operator==(const KimiTaskStatus&) const = default;
};
std::optional<KimiTaskStatus> parse_kimi_task_status(std::string_view text);
// "completed" / "failed" once finished; none while running (or unreadable).
std::optional<std::string> kimi_task_final_status(const KimiTaskStatus& s);
// A background-task id becomes a file name: only a plain name may.
bool is_plain_task_id(std::string_view id);

struct KimiBgWireState {
  std::string pending_line;
  bool in_background_turn = false;
  bool in_tool_step = false;
};
namespace bgwire {
struct TurnBegin {};
struct Event { DisplayEvent event; };
struct TurnEnd {};
struct TurnClosed {};
}  // namespace bgwire
using KimiBgWireItem = std::variant<bgwire::TurnBegin, bgwire::Event, bgwire::TurnEnd, bgwire::TurnClosed>;
// The background turns in new wire lines; an unfinished last line waits for the next call.
std::vector<KimiBgWireItem> parse_kimi_bg_wire_lines(KimiBgWireState& state, std::string_view text);

// ---------------------------------------------------------------------------------------
// The live processes

struct AcpProcess;

// What the driver borrows from other subsystems. Every function member may be empty.
struct AcpServices {
  dispatch::App* app = nullptr;
  store::StoreHandle store;
  session::TaskEventEmitter* emitter = nullptr;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<platform::OrphanGuard> guard;
  // The executable of a family ("kimi", "hermes") with its configured path; throws the
  // lookup's AppError. Empty: cli_path::resolve_cli_binary.
  std::function<std::string(std::string_view kind, std::optional<std::string_view> configured)> find_program;
  // The environment every child starts from. Empty: this process's environment.
  std::function<platform::Environment()> base_env;
  // Kimi Code's login. Empty: oauth_login::kimi_oauth_status.
  std::function<bool()> kimi_logged_in;
  // Hermes' provider check and its config.yaml model block. Empty: configured, no edit.
  std::function<bool()> hermes_provider_configured;
  std::function<void(const store::ModelProvider& provider, const std::string& model)> hermes_write_model_block;
  // The launch environment of the task's model (name, value pairs) or AppError::invalid.
  // Empty: none.
  std::function<std::vector<std::pair<std::string, std::string>>(
      AcpFamily family, const std::vector<store::ModelProvider>& providers, const std::optional<std::string>& model,
      const std::optional<std::string>& thinking, int64_t task_id)>
      launch_env;
  // The usage of a Kimi session after its turn. Empty: none.
  std::function<std::optional<session::Usage>(const std::string& session_id)> kimi_last_usage;
  std::chrono::milliseconds kimi_handshake_timeout{15000};
  std::chrono::milliseconds hermes_handshake_timeout{180000};
  std::chrono::milliseconds align_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds watchdog_period{30000};
  std::chrono::milliseconds stall_after{120000};
  std::chrono::milliseconds bg_poll_period{2000};
};

// One process's inputs of a launch, chosen by the send path.
struct AcpLaunch {
  AcpFamily family = AcpFamily::kKimi;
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
  // shakes hands, loads or opens the session, aligns Kimi's model and mode and registers.
  boost::asio::awaitable<void> ensure_acp_process(int64_t task_id, AcpLaunch launch);
  // Marks the turn and writes session/prompt. Refuses a second turn while one runs.
  boost::asio::awaitable<void> send_prompt(int64_t task_id, Json prompt_blocks);
  // Writes the answer to a pending session/request_permission. False when the request is
  // not pending (nothing is written then).
  boost::asio::awaitable<bool> answer_permission(int64_t task_id, uint64_t request_id, std::string behavior,
                                                 std::optional<std::string> option_id);
  // Removes the record, fails its waiting requests with "stopped", ends the child's group.
  // A turn it cuts short ends as an interrupted turn.
  boost::asio::awaitable<void> stop_acp_process(int64_t task_id);
  void stop_all_acp_processes();
  // session/cancel, then a wait for the turn to end; a process that does not end its turn
  // in time (or cannot be written to) is stopped.
  boost::asio::awaitable<void> acp_interrupt(int64_t task_id);

  // session/set_config_option on the live session, waiting up to `config_timeout`: true
  // when accepted, when there is nothing to change (no process, no session yet) or when
  // the process was stopped meanwhile; false when refused, dropped or unanswered.
  // AppError::io "写 kimi stdin 失败: …" when the request cannot be written.
  boost::asio::awaitable<bool> acp_set_config_option(int64_t task_id, std::string config_id, std::string value);
  // A copy of the live session's configuration (Kimi: its configOptions), none without a
  // process.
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
  // The whole Hermes palette (its entries as JSON), sent to the window with
  // commands/changed when a Hermes agent advertises its commands: the window replaces its
  // list with the event's, so the bare advertised objects would drop the built-ins and
  // skills. Unset: the event carries the advertised objects.
  void set_hermes_palette(std::function<Json()> palette);
  std::chrono::milliseconds interrupt_wait{3000};

 private:
  explicit AcpDriver(AcpServices s);
  boost::asio::awaitable<std::shared_ptr<AcpProcess>> spawn_and_handshake(int64_t task_id, AcpLaunch launch,
                                                                         AcpLaunchFingerprint fp);
  boost::asio::awaitable<Json> acp_call(std::shared_ptr<AcpProcess> p, std::string label, std::string method,
                                        Json params, std::chrono::milliseconds timeout);
  boost::asio::awaitable<void> write_line(AcpProcess& p, std::string line);
  // `aborted` is the loop's own handle state: a stop path's abort ends it without any of
  // the end-of-output work.
  boost::asio::awaitable<void> reader_loop(std::shared_ptr<AcpProcess> p,
                                           std::shared_ptr<agent_io::TaskHandle::State> aborted);
  boost::asio::awaitable<void> stderr_reader(std::shared_ptr<AcpProcess> p);
  boost::asio::awaitable<void> stall_watchdog(std::shared_ptr<AcpProcess> p);
  void carry_out(const std::shared_ptr<AcpProcess>& p, AcpRouterState& router, AcpRouted out);
  void end_turn(AcpProcess& p, AcpRouterState& router, const std::string& stop_reason);
  void settle(AcpProcess& p, bool failed);
  // `note`: the window is told the agent was stopped (a stop it asked for needs no note).
  void end_interrupted_turn(AcpProcess& p, bool note = true);
  // Out of the registry (its command list too), pending requests failed "stopped", ended.
  std::shared_ptr<AcpProcess> remove_process(int64_t task_id);
  void discard(const std::shared_ptr<AcpProcess>& p);
  void emit(int64_t task_id, DisplayEvent event);
  void register_kimi_bg_task(const std::shared_ptr<AcpProcess>& p, const KimiBgStart& start);
  void fail_kimi_bg_tasks(AcpProcess& p);
  boost::asio::awaitable<void> kimi_bg_poll(std::shared_ptr<AcpProcess> p, std::filesystem::path session_dir);
  void drop_open_prompts(int64_t task_id);
  std::shared_ptr<AcpProcess> find(int64_t task_id);

  AcpServices s_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<AcpProcess>> procs_;
  std::mutex commands_mu_;
  std::map<int64_t, std::vector<Json>> agent_commands_;
  std::function<Json()> hermes_palette_;  // under commands_mu_
  std::atomic<uint64_t> generation_{0};
};

}  // namespace tw::acp
