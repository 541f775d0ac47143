// The running `dsh web` server and what its tasks share. An instance is handed out as a
// shared pointer: every holder sees the same tables and the same child.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "drivers/dsh/events_map.h"
#include "drivers/dsh/questions.h"
#include "drivers/dsh/routes.h"
#include "drivers/dsh/wire.h"
#include "platform/orphan_guard.h"
#include "platform/process.h"
#include "session/display_event.h"
#include "session/emitter.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/connection.h"
#include "store/providers.h"

namespace tw::dsh {

using Json = nlohmann::json;
using session::DisplayEvent;
using session::HistoryEntry;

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
  // The running turn's user message, as the window numbered it; none when the send named none.
  std::map<int64_t, std::optional<uint32_t>> turn_ordinal;

  std::mutex child_mu;
  std::optional<platform::ChildProcess> child;
  // The end of a server that died by itself is carried out once.
  std::atomic<bool> gone_reported{false};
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
  void set_turn_ordinal(int64_t task_id, std::optional<uint32_t> ordinal);
  std::optional<uint32_t> turn_ordinal_of(int64_t task_id);
  // Removes and answers the request's record (the caller then owns its ending).
  std::optional<DshPendingInteraction> take_pending(const std::string& rpc_id);
  // Removes and answers every record asked by the task's sessions (its sub-agents' too).
  std::vector<std::pair<std::string, DshPendingInteraction>> take_pending_of(int64_t task_id);
};

// Host stream: whether a payload is routed (recording an announced sub-agent on the way),
// and the lifecycle events it gives.
bool filter_dsh_host_event(DshWebInstance& instance, const Json& payload);
DshTaskActions map_dsh_host_event(const std::map<std::string, int64_t>& routing, const Json& payload);

// The pending request of `rpc_id` if it is an approval (resp. a question); errors
// "dsh UI 请求已过期: " / "dsh UI 请求类型不匹配: " + id. A record of the wrong kind stays.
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
Awaitable<std::string> loopback_post(uint16_t port, std::string target, std::string body,
                                     std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kDshRpcTimeout{15000};
// A call's value, or its error text ("dsh RPC {method} 请求失败: ...").
Awaitable<DshReply> dsh_rpc(uint16_t port, std::string method, Json payload,
                            std::chrono::milliseconds timeout = kDshRpcTimeout);
// Whether the server accepted the answer; an error text when the post failed.
struct DshPostResult {
  bool accepted = false;
  std::optional<std::string> error;
};
Awaitable<DshPostResult> dsh_post_client_response(
    uint16_t port, std::string rpc_id, Json payload,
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
  Awaitable<std::shared_ptr<DshWebInstance>> ensure_dsh_web();
  // The last started server, alive or not; NotFound "dsh web 实例未运行" when none.
  Awaitable<std::shared_ptr<DshWebInstance>> dsh_web_instance();
  // The running server when there is one, without starting anything.
  Awaitable<std::shared_ptr<DshWebInstance>> current_instance();
  // Ends the server's streams and process tree; the slot is emptied. Called at exit.
  Awaitable<void> shutdown_dsh_web();

  // Posts an answer; errors are AppError internal (transport) or invalid (not accepted).
  Awaitable<void> dsh_respond(std::shared_ptr<DshWebInstance> instance, std::string rpc_id,
                              Json payload);
  // "session.cancel" when a server runs; failures are only logged.
  Awaitable<void> dsh_cancel_session(int64_t task_id, std::string session_id);
  Awaitable<std::string> push_dsh_provider(std::shared_ptr<DshWebInstance> instance,
                                           store::ModelProvider provider);
  Awaitable<void> apply_dsh_permission(std::shared_ptr<DshWebInstance> instance,
                                       std::string session_id, int64_t task_id,
                                       std::optional<std::string> preset);

  // A task's history from the server (binding the session to the task on the way), its
  // sub-agents' histories filed under their calls. A failing server gives the empty list,
  // a log line and a note in the conversation.
  Awaitable<std::vector<HistoryEntry>> load_history(int64_t task_id, std::string session_id);

  // Carries out one action of a mapped payload. Never throws.
  void handle_dsh_task_action(const std::shared_ptr<DshWebInstance>& instance, int64_t task_id, DshTaskAction action);
  void emit(int64_t task_id, DisplayEvent event);
  // Closes the task's waiting approvals and questions in the window (a stop, a server that
  // went); their time-outs then find nothing left to answer.
  void resolve_open_prompts(const std::shared_ptr<DshWebInstance>& instance, int64_t task_id);
  // A server that died by itself: its turns end as failed, with a note, and their prompts close.
  void server_gone(const std::shared_ptr<DshWebInstance>& instance);
  const DshServices& services() const { return services_; }

 private:
  explicit DshDriver(DshServices services);
  struct Slot;
  Awaitable<std::shared_ptr<DshWebInstance>> start_server();
  void spawn_stream(const std::shared_ptr<DshWebInstance>& instance, bool mux);
  void end_turn(const std::shared_ptr<DshWebInstance>& instance, int64_t task_id,
                bool cancelled = false);
  void keep_turn_note(DshWebInstance& instance, int64_t task_id, std::string text,
                      std::optional<std::string> level = std::nullopt);
  void start_answer_timeout(std::shared_ptr<DshWebInstance> instance, int64_t task_id, std::string rpc_id,
                            DshPendingInteraction pending);

  DshServices services_;
  std::unique_ptr<Slot> slot_;
};

// Ends a server instance: aborts its streams and ends its process tree.
Awaitable<void> shutdown_dsh_instance(DshWebInstance& instance);

}  // namespace tw::dsh
