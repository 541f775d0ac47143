// The DeepSeek Harness (dsh) driver. One `dsh web` server serves every dsh task; its
// payloads are mapped to per-task actions by pure functions here, and the session each
// task talks to is kept in one application setting. Values returned are owned by the
// caller; the routing tables handed to the mapping are copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"
#include "drivers/dsh/agent.h"
#include "platform/platform.h"
#include "session/session.h"
#include "store/store.h"

namespace tw::dsh {

using Json = nlohmann::json;
using session::DisplayEvent;
using session::HistoryEntry;

// ---------------------------------------------------------------------------------------
// Routing. A dsh session belongs to a task; a sub-agent session reaches the task of its
// parent session, and its output is filed under the tool call that spawned it.

struct DshRoutes {
  std::map<std::string, int64_t> sessions;                  // session id -> task id
  std::map<std::string, std::string> subagent_parents;      // sub-agent session -> parent session
  std::map<std::string, std::string> subagent_tool_calls;   // sub-agent session -> spawning call id
  std::map<int64_t, std::string> pending_subagent_call;     // task id -> latest subagent call id
};

// Only one level of parenthood is followed: a sub-agent of a sub-agent reaches no task.
std::optional<int64_t> resolve_dsh_task(const DshRoutes& routes, std::string_view session_id);

// The live session table of a running server: session id -> task id, read as a whole
// copy by the event streams, written when a task starts or resumes a session.
class DshSessionTable {
 public:
  void bind(std::string session_id, int64_t task_id);
  std::map<std::string, int64_t> copy() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, int64_t> map_;
};
// Records that `session_id`'s events go to `task_id` (an earlier binding is replaced).
void bind_dsh_session_task(DshSessionTable& table, std::string session_id, int64_t task_id);

// ---------------------------------------------------------------------------------------
// Pending approvals and questions, keyed by the server request's rpcId.

struct DshApprovalPending {
  std::string session_id;  // the session that asked (a sub-agent's own session for a sub-agent)
  std::string approval_id;
  bool operator==(const DshApprovalPending&) const = default;
};
struct DshQuestionPending {
  std::string session_id;
  bool operator==(const DshQuestionPending&) const = default;
};
using DshPendingInteraction = std::variant<DshApprovalPending, DshQuestionPending>;

// The shown form of one dsh question, or none when its `id` is not a text.
std::optional<Json> normalize_dsh_question(const Json& question);
// The `label` of every option whose label is a text, in order.
std::vector<std::string> dsh_option_labels(const Json& options);
// One answer entry {"id", "selected", "custom"?} from the window's answer value.
Json dsh_answer_entry(std::string_view id, const Json& value, const std::vector<std::string>& labels);
// The answer entry of one shown question, looked up in the window's answers object by the
// question's text first, then by its id.
Json dsh_question_answer(const Json& question, const Json& answers);

// ---------------------------------------------------------------------------------------
// Live event mapping: one server request payload -> ordered (task id, action) pairs.

namespace act {
struct Emit { DisplayEvent event; };
struct EndTurn {};
struct MarkTurnFailed {};
struct OpenInteraction { std::string rpc_id; DshPendingInteraction pending; DisplayEvent event; };
struct ResolveInteraction { std::string key; std::optional<std::string> approval_id; };
}  // namespace act

using DshTaskAction = std::variant<act::Emit, act::EndTurn, act::MarkTurnFailed, act::OpenInteraction,
                                   act::ResolveInteraction>;
using DshTaskActions = std::vector<std::pair<int64_t, DshTaskAction>>;

// A JSON picture of an action ({"action": "emit", "event": {...}} ...), for logs and tests.
Json dsh_task_action_to_value(const DshTaskAction& action);

// Never throws: what is not understood, or names a session of no task, gives nothing.
DshTaskActions map_dsh_event(const DshRoutes& routes, std::string_view rpc_id, const Json& payload);

// Pieces shared by the live mapping and the history conversion.
std::string normalize_dsh_tool_name(std::string_view name);
// JSON of the arguments text; {"_raw": text} when it is absent, not a text or not JSON.
Json parse_dsh_tool_input(const Json* arguments);
// Turns the wrapped, line-numbered output of dsh's read tool into "N\tline" lines.
std::string strip_dsh_read_wrapper(std::string_view text);
// Whether a user message came from the user (kinds "user", "user-rpc", or none).
bool is_dsh_user_source(const Json& data);
std::string dsh_context_label(const Json* source);
std::string dsh_context_source(const Json* source);
std::vector<session::ContextItem> dsh_context_items(const Json* source);
// The `text` of the content's elements of type "text", without separator.
std::string dsh_content_text(const Json* content);
// A live tool result's text: top-level text parts and the text of tool-result parts.
std::string dsh_tool_result_text(const Json* message);

// ---------------------------------------------------------------------------------------
// Session ids (application setting "dsh_session_ids_v1": task id -> session id) and history.

inline constexpr std::string_view kDshSessionIdsKey = "dsh_session_ids_v1";

// A missing or unreadable value reads as the empty map; only a failing store throws.
std::map<int64_t, std::string> load_dsh_session_map(store::Conn& c);
void save_dsh_session_map(store::Conn& c, const std::map<int64_t, std::string>& map);
std::optional<std::string> load_dsh_session_id(store::Conn& c, int64_t task_id);
// Read, change and write under the caller's one lock; a failing read writes nothing.
void save_dsh_session_id(store::Conn& c, int64_t task_id, const std::string& session_id);
// The map's value text, and its reading (non-numeric keys and non-text values are skipped).
std::string dsh_session_map_text(const std::map<int64_t, std::string>& map);
std::map<int64_t, std::string> parse_dsh_session_map(std::string_view text);

// Session history elements ({seq, event}) -> history entries. Never throws.
std::vector<HistoryEntry> dsh_history_events(const Json& elements);

// A sub-agent's history rewritten to sit under the tool call `parent_tool_use_id`: its
// first user message (the prompt) dropped, later ones shown as injected prompts.
std::vector<HistoryEntry> rewrite_dsh_child_history(std::vector<HistoryEntry> child,
                                                    const std::string& parent_tool_use_id);
// The tool_use_id of every "subagent" / "subagent_fork" call, in conversation order.
std::vector<std::string> dsh_subagent_call_ids(const std::vector<HistoryEntry>& entries);

// ---------------------------------------------------------------------------------------
// Talking to `dsh web`: pure pieces.

// The port of the first "http://127.0.0.1:<digits>" in a line; none past 65535.
std::optional<uint16_t> parse_dsh_port(std::string_view line);
// "provider/model" split at the first "/"; none when either side would be empty.
std::optional<std::pair<std::string, std::string>> split_dsh_model(std::string_view model);

// "tw-1", "tw-2", ...: one counter for every call of the application.
std::string next_dsh_rpc_id();
Json client_request_frame(std::string_view rpc_id, std::string_view method, Json payload);
Json client_response_frame(std::string_view rpc_id, Json payload);

// A call's value, or the error text the caller reports.
struct DshReply {
  bool ok = false;
  Json value;
  std::string error;
  static DshReply success(Json v) { return {true, std::move(v), {}}; }
  static DshReply failure(std::string e) { return {false, Json(), std::move(e)}; }
};
DshReply read_server_response(const Json& body);

struct DshServerRequest {
  std::string rpc_id;
  std::string method;
  Json payload;
};
// None unless the text is a JSON object of type "server-request" with text ids.
std::optional<DshServerRequest> read_server_request(std::string_view text);

inline constexpr std::chrono::seconds kDshFirstReconnectDelay{2};
inline constexpr std::chrono::seconds kDshMaxReconnectDelay{30};
// 2, 4, 8, 16, 30, 30, ... seconds.
std::chrono::seconds next_dsh_reconnect_delay(std::chrono::seconds delay);

// The name dsh knows a TarnWheel provider by ("tw-deepseek"), and the credential name
// its API key is stored under ("TARNWHEEL_DEEPSEEK_API_KEY").
std::string dsh_provider_slug(std::string_view provider_id);
std::string dsh_api_key_env(std::string_view provider_id);
std::string dsh_trimmed_key(const store::ModelProvider& p);
// The provider as dsh's settings describe one; none when dsh cannot use it (disabled, no
// key, no models or no base URL).
std::optional<Json> dsh_provider_entry(const store::ModelProvider& p);
// The prompt's content items: texts and images, in order.
Json dsh_prompt_content(const std::vector<session::MessagePart>& parts);

// ---------------------------------------------------------------------------------------
// The running `dsh web` server and what its tasks share. An instance is handed out as a
// shared pointer: every holder sees the same tables and the same child.

struct DshWebInstance {
  uint16_t port = 0;
  // Event streams that have completed their first handshake: the server drops events that
  // no stream is there to receive, so a new server is used only once both are connected.
  std::atomic<int> streams_connected{0};
  DshSessionTable sessions;

  std::mutex pending_mu;
  std::map<std::string, DshPendingInteraction> pending;  // by the request's rpcId

  // Sub-agent routing: written by the host stream and the task handler, copied per frame.
  mutable std::shared_mutex sub_mu;
  std::map<std::string, std::string> subagent_parents;
  std::map<std::string, int64_t> subagent_tasks;
  std::map<std::string, std::string> subagent_tool_calls;
  mutable std::mutex pending_call_mu;
  std::map<int64_t, std::string> pending_subagent_call;

  // Per task: a turn is in progress / the current turn reported an error.
  std::mutex flags_mu;
  std::map<int64_t, std::shared_ptr<std::atomic<bool>>> turn_running;
  std::map<int64_t, std::shared_ptr<std::atomic<bool>>> turn_failed;

  std::mutex child_mu;
  std::optional<platform::ChildProcess> child;
  std::mutex streams_mu;
  std::vector<std::function<void()>> stream_stops;  // each aborts one stream task

  // The four tables as the mux mapping wants them, copied under their locks.
  DshRoutes routes() const;
  // `sessions` with every sub-agent's task added (the sub-agent wins on an equal key).
  std::map<std::string, int64_t> sessions_with_subagents() const;
  // Running, or its status cannot be read.
  bool child_alive();
  std::shared_ptr<std::atomic<bool>> turn_flag(bool running, int64_t task_id);
  // False without an entry; none is created.
  bool turn_is_running(int64_t task_id);
  // Removes and answers the request's record (the caller then owns its ending).
  std::optional<DshPendingInteraction> take_pending(const std::string& rpc_id);
};

// Host stream: whether a payload is routed (recording an announced sub-agent on the way),
// and the lifecycle events it gives.
bool filter_dsh_host_event(DshWebInstance& instance, const Json& payload);
DshTaskActions map_dsh_host_event(const std::map<std::string, int64_t>& routing, const Json& payload);

// The pending request of `rpc_id` if it is an approval (resp. a question); errors
// "dsh UI 请求已过期: " / "dsh UI 请求类型不匹配: " + id. A record of the wrong kind stays removed.
DshApprovalPending take_dsh_approval_request(DshWebInstance& instance, const std::string& rpc_id);
DshQuestionPending take_dsh_question_request(DshWebInstance& instance, const std::string& rpc_id);
// Answer payloads.
Json dsh_approval_answer(const DshApprovalPending& approval, std::string_view behavior);
Json dsh_answers_from_ui(const Json& questions, const Json& answers);
Json dsh_discuss_answers(const Json& questions, const std::string& clarification);

// One POST to 127.0.0.1 (never through a proxy). `read_failed` tells a failure while the
// answer was read from one while it was requested.
struct LoopbackPostError : std::runtime_error {
  LoopbackPostError(bool read_failed, const std::string& text) : std::runtime_error(text), read_failed(read_failed) {}
  bool read_failed;
};
boost::asio::awaitable<std::string> loopback_post(uint16_t port, std::string target, std::string body,
                                                  std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kDshRpcTimeout{15000};
// A call's value, or its error text ("dsh RPC {method} 请求失败: ...").
boost::asio::awaitable<DshReply> dsh_rpc(uint16_t port, std::string method, Json payload,
                                         std::chrono::milliseconds timeout = kDshRpcTimeout);
// Whether the server accepted the answer; an error text when the post failed.
struct DshPostResult {
  bool accepted = false;
  std::optional<std::string> error;
};
boost::asio::awaitable<DshPostResult> dsh_post_client_response(uint16_t port, std::string rpc_id, Json payload,
                                                               std::chrono::milliseconds timeout = kDshRpcTimeout);

// What the driver borrows from the rest of the application.
struct DshServices {
  dispatch::App* app = nullptr;
  store::StoreHandle store;
  session::TaskEventEmitter* emitter = nullptr;
  std::shared_ptr<platform::OrphanGuard> guard;
  // The dsh executable; throws with the lookup's text when there is none.
  std::function<std::string()> resolve_binary;
  std::chrono::milliseconds health_timeout{30000};
  // How long an approval or question waits for the user before the safe answer.
  std::chrono::milliseconds answer_timeout{300000};
  // The real wait for a stream's reconnect delay (2, 4, ... 30 s); empty: the delay itself.
  // Tests shorten it and watch the delays go by.
  std::function<std::chrono::milliseconds(std::chrono::seconds delay)> reconnect_wait;
};

// Owns the one `dsh web` server of the application (started on first need, restarted on
// the next need after it died, ended at exit) and carries out what its streams report.
class DshDriver : public std::enable_shared_from_this<DshDriver> {
 public:
  static std::shared_ptr<DshDriver> create(DshServices services);
  ~DshDriver();

  // The running server, started first when none runs (one start at a time).
  boost::asio::awaitable<std::shared_ptr<DshWebInstance>> ensure_dsh_web();
  // The last started server, alive or not; NotFound "dsh web 实例未运行" when none.
  boost::asio::awaitable<std::shared_ptr<DshWebInstance>> dsh_web_instance();
  // The running server when there is one, without starting anything.
  boost::asio::awaitable<std::shared_ptr<DshWebInstance>> current_instance();
  // Ends the server's streams and process tree; the slot is emptied. Called at exit.
  boost::asio::awaitable<void> shutdown_dsh_web();

  // Posts an answer; errors are AppError internal (transport) or invalid (not accepted).
  boost::asio::awaitable<void> dsh_respond(std::shared_ptr<DshWebInstance> instance, std::string rpc_id, Json payload);
  // "session.cancel" when a server runs; failures are only logged.
  boost::asio::awaitable<void> dsh_cancel_session(int64_t task_id, std::string session_id);
  boost::asio::awaitable<std::string> push_dsh_provider(std::shared_ptr<DshWebInstance> instance,
                                                        store::ModelProvider provider);
  boost::asio::awaitable<void> apply_dsh_permission(std::shared_ptr<DshWebInstance> instance, std::string session_id,
                                                    int64_t task_id, std::optional<std::string> preset);

  // A task's history from the server (binding the session to the task on the way), its
  // sub-agents' histories filed under their calls. A failing server gives the empty list,
  // a log line and a note in the conversation.
  boost::asio::awaitable<std::vector<HistoryEntry>> load_history(int64_t task_id, std::string session_id);

  // Carries out one action of a mapped payload. Never throws.
  void handle_dsh_task_action(const std::shared_ptr<DshWebInstance>& instance, int64_t task_id, DshTaskAction action);
  void emit(int64_t task_id, DisplayEvent event);
  const DshServices& services() const { return services_; }

 private:
  explicit DshDriver(DshServices services);
  struct Slot;
  boost::asio::awaitable<std::shared_ptr<DshWebInstance>> start_server();
  void spawn_stream(const std::shared_ptr<DshWebInstance>& instance, bool mux);
  void end_turn(const std::shared_ptr<DshWebInstance>& instance, int64_t task_id);
  void start_answer_timeout(std::shared_ptr<DshWebInstance> instance, int64_t task_id, std::string rpc_id,
                            DshPendingInteraction pending);

  DshServices services_;
  std::unique_ptr<Slot> slot_;
};

// Ends a server instance: aborts its streams and ends its process tree.
boost::asio::awaitable<void> shutdown_dsh_instance(DshWebInstance& instance);

// Registers set_task_dsh_config.
void register_commands(dispatch::Dispatcher& d);
// Makes the driver (managed state) and fills the stop hook; shutdown() ends its server,
// blocking, at exit.
void install(dispatch::App& app);
void shutdown(dispatch::App& app);

// ---------------------------------------------------------------------------------------
// Forking a session at a user message.

inline constexpr int kDshHistoryPageSize = 50;
inline constexpr size_t kDshMaxHistoryPages = 40;

// The `seq` of user message `n` (from 0; kinds "user", "user-rpc" or none count, injected
// context does not) in events given oldest first; none when there are fewer, or when that
// message carries no usable `seq`.
std::optional<uint64_t> locate_dsh_user_message(const Json& events, uint64_t n);

// What a history page (newest first) says about going further back: the conversation's
// start is reached, continue before `before_seq`, or nothing older can be had (no `seq`,
// or a cursor that does not move).
struct DshHistoryStep {
  enum Kind { kStart, kContinue, kExhausted } kind;
  uint64_t before_seq = 0;
};
DshHistoryStep next_dsh_history_step(const Json& events, bool has_more, std::optional<uint64_t> cursor);

using DshRpcCall = std::function<boost::asio::awaitable<DshReply>(std::string method, Json payload)>;
DshRpcCall instance_rpc(uint16_t port);
// The new session's id. Walks the history back to its start (at most 40 pages of 50),
// counts user messages from there, and forks at the one found.
boost::asio::awaitable<std::string> dsh_fork_session(DshRpcCall rpc, std::string session_id, uint64_t n);

// ---------------------------------------------------------------------------------------
// The installed dsh: version, folders, web-profile plugins and features.

// The first white-space separated word that, from its first digit, with trailing
// characters other than letters, digits and "." removed, contains a "." ("dsh/0.4.2" ->
// "0.4.2").
std::optional<std::string> parse_version_token(std::string_view text);

struct DshStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> resolved_path;
  std::string dsh_home;
  std::string profile_dir;
};
std::filesystem::path dsh_profile_dir(const std::filesystem::path& dsh_home);
// `exe` none: not installed. "--version" is given `version_timeout` before its group is
// killed and the version left unknown.
DshStatus dsh_page_status(const std::filesystem::path& dsh_home, const std::optional<std::filesystem::path>& exe,
                          std::chrono::milliseconds version_timeout = std::chrono::seconds(10));
Json dsh_status_to_json(const DshStatus& status);

struct DshPlugin {
  std::string name;
  std::string version;
  bool is_bundle = false;
  bool operator==(const DshPlugin&) const = default;
};
// From the web profile's package.json, sorted by name; none without the file. Io
// "读取 {path} 失败: ..." / Invalid "{path} 不是有效 JSON: ..." for a file that does not read.
std::vector<DshPlugin> dsh_installed_plugins(const std::filesystem::path& dsh_home);
Json dsh_plugins_to_json(const std::vector<DshPlugin>& plugins);
// The three features (mcp, skills, memory) with their state.
Json dsh_features(const std::vector<DshPlugin>& installed);

// "plugin --profile web <operation> <package>"; Invalid "非法插件包名: ..." for an empty
// name or one that starts with "-" (it would be read as an option).
std::vector<std::string> dsh_plugin_argv(std::string_view operation, std::string_view package);
// The message of a failed run: the tails of both streams, else the exit code.
std::string dsh_plugin_error_text(std::string_view operation, std::string_view err, std::string_view out,
                                  std::optional<int> code);
inline constexpr std::chrono::milliseconds kDshPluginTimeout = std::chrono::minutes(10);
// Runs one plugin command to its end (blocking). One at a time: a second one started
// meanwhile is refused. Past `timeout` the run's group is killed and it fails.
void dsh_plugin_command(std::string_view operation, std::string_view package, const std::filesystem::path& exe,
                        std::chrono::milliseconds timeout = kDshPluginTimeout);

}  // namespace tw::dsh
