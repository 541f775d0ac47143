// The DeepSeek Harness (dsh) driver. One `dsh web` server serves every dsh task; its
// payloads are mapped to per-task actions by pure functions here, and the session each
// task talks to is kept in one application setting. Values returned are owned by the
// caller; the routing tables handed to the mapping are copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace tw::dsh
