// The OpenCode client (the server's HTTP routes), the turn, aborts, slash commands and
// permission answers. Included by opencode.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "base/core/json_box.h"
#include "drivers/opencode/permissions.h"
#include "drivers/opencode/server.h"
#include "session/display_event.h"
#include "session/emitter.h"
#include "session/nested_records.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/settings.h"

namespace tw::store {
struct Task;
}  // namespace tw::store

namespace tw::http {
class Client;
}

namespace tw::opencode {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Client: every route the driver uses, on one server. Ids go into the path
// percent-encoded, one segment each, so an id holding "/", "?", "%" or ".." names
// nothing but itself. Errors are AppError::internal with the route's texts.

class OpencodeClient {
 public:
  OpencodeClient(asio::any_io_executor ex, OpencodeEndpoint endpoint);
  ~OpencodeClient();
  const OpencodeEndpoint& endpoint() const { return endpoint_; }

  Awaitable<std::string> create_session(nlohmann::json body);
  Awaitable<std::vector<nlohmann::json>> list_sessions();
  Awaitable<std::vector<nlohmann::json>> session_messages(std::string session_id);
  Awaitable<void> prompt_async(std::string session_id, std::string body);
  Awaitable<void> command(std::string session_id, std::string name, std::string arguments);
  Awaitable<bool> abort(std::string session_id);
  Awaitable<void> reply_permission(std::string session_id, std::string permission_id, bool allow);
  // POST /question/{id}/reply {"answers": [[label, ...] per question]}, /question/{id}/reject.
  Awaitable<void> reply_question(std::string question_id, nlohmann::json answers);
  Awaitable<void> reject_question(std::string question_id);
  Awaitable<nlohmann::json> message_sync(std::string session_id, std::string body);
  // The same, given up after `limit`: none when no answer came by then (the request is
  // dropped; the session's turn goes on until it is aborted).
  Awaitable<std::optional<nlohmann::json>> message_sync_within(std::string session_id,
                                                               std::string body,
                                                               std::chrono::milliseconds limit);
  Awaitable<void> delete_session(std::string session_id);
  // POST /session/{id}/fork (?directory=…): the new session's id. No message forks it all.
  Awaitable<std::string> fork_session(std::string session_id, std::optional<std::string> directory,
                                      std::optional<std::string> message_id);
  // POST /session/{id}/revert: the session as it was before that message.
  Awaitable<void> revert_session(std::string session_id, std::string message_id);
  // GET /event; chunks go to `on_chunk` until it answers false or the stream ends.
  // Throws http::TransportError (timed out when no byte came for `idle`).
  Awaitable<void> subscribe_events(std::function<bool(std::string_view)> on_chunk,
                                   std::chrono::seconds idle);

  // "/session/{id}/..." with each id percent-encoded.
  static std::string session_path(std::string_view session_id, std::string_view tail = {});

 private:
  OpencodeEndpoint endpoint_;
  std::unique_ptr<http::Client> http_;
};

// The "id" of the k-th (from 0) message whose info.role is "user"; none when there are
// fewer, or when that message's id is missing or not a text.
std::optional<std::string> opencode_nth_user_message_id(const std::vector<nlohmann::json>& messages, uint64_t k);
// How many user messages the session's messages hold (each is one user row of the chat).
uint64_t opencode_user_message_count(const std::vector<nlohmann::json>& messages);

// The prompt body: "model" (when chosen), "agent" (when set), "parts", in this order.
struct ModelChoice {
  std::string provider_id;
  std::string model_id;
  std::optional<std::string> variant;
};
std::string opencode_prompt_body(const std::optional<ModelChoice>& model, const std::optional<std::string>& agent,
                                 std::string_view text);
// The session-creation body (keys in byte order; no "title").
nlohmann::json opencode_session_body(const std::optional<ModelChoice>& model, const std::optional<std::string>& agent,
                                     const std::optional<std::string>& permission_setting);
// "ask" → ask rules for bash, edit and write; anything else → none.
nlohmann::json opencode_ask_rules(const std::optional<std::string>& permission_setting);

// ---------------------------------------------------------------------------------------
// Slash commands

struct OpencodeCommand {
  std::string name;
  std::string arguments;
  bool operator==(const OpencodeCommand&) const = default;
};
struct OpencodePrompt {
  std::string text;
  bool operator==(const OpencodePrompt&) const = default;
};
using OpencodeInput = std::variant<OpencodeCommand, OpencodePrompt>;

OpencodeInput prepare_opencode_input(std::string_view text, const std::vector<std::string>& command_names,
                                     const std::vector<std::string>& skill_names);
// The names of the OpenCode commands (Markdown files) in the workspace's .opencode/commands,
// then the configuration home's opencode/commands; the workspace's win.
std::vector<std::string> opencode_command_names(const fs::path& config_home, const std::optional<fs::path>& workspace);

// ---------------------------------------------------------------------------------------
// The driver

// The folder an OpenCode task runs in: its worktree when set, else its workspace's path.
// Store errors pass through; a missing workspace is NotFound "workspace".
std::string opencode_task_dir(store::Conn& conn, int64_t task_id);
struct OpencodeTurnRequest {
  int64_t task_id = 0;
  std::string text;
  std::string cwd;
  std::vector<store::EnvVar> env;
  std::optional<ProxyEnv> proxy;
  std::optional<ModelChoice> model;
  std::optional<std::string> agent;
};

struct OpencodeDriverServices {
  store::StoreHandle store;
  session::TaskEventEmitter* emitter = nullptr;
  std::shared_ptr<OpencodePermissions> permissions;  // the requests asked and not yet answered
  std::shared_ptr<OpencodePool> pool;
  std::function<void(int64_t task_id, store::TaskStatus status)> emit_status;
  std::optional<fs::path> home;  // for the skill lookup of slash commands
  std::chrono::seconds idle_timeout = std::chrono::seconds(120);
  // How long a permission or question waits for the user before the safe answer (a
  // refusal); the wait does not count as the turn's silence.
  std::chrono::milliseconds answer_timeout = std::chrono::minutes(5);
};

class OpencodeDriver : public std::enable_shared_from_this<OpencodeDriver> {
 public:
  OpencodeDriver(asio::any_io_executor ex, OpencodeDriverServices services);

  const OpencodeDriverServices& services() const { return services_; }

  // The whole turn; returns when it has ended. Throws only when it could not start (the
  // task has then been finished as an error). One turn per task at a time.
  Awaitable<void> run_opencode_turn(OpencodeTurnRequest request);
  // Asks the task's session to stop; a task without a session succeeds at once. The
  // folder's running server is used as it is, never replaced for the abort.
  Awaitable<void> abort_opencode_session(int64_t task_id, std::string cwd);
  // Answers a recorded permission request; only the exact allow answer allows. A request
  // id without a pending record is refused.
  Awaitable<void> reply_permission(int64_t task_id, std::string cwd, std::string request_id,
                                   bool allow);
  // Answers a recorded question with the window's answers (by question text, else by
  // position); a request id without a pending question is refused.
  Awaitable<void> reply_question(int64_t task_id, std::string cwd, std::string request_id,
                                 nlohmann::json answers);
  // Drops the task's recorded questions (a stop: nothing waits for their answers).
  void forget_questions(int64_t task_id);
  bool turn_running(int64_t task_id);
  // Moving a task's session holds the task: no turn starts meanwhile, and no second
  // move. False when the task is busy (a turn or a move).
  bool begin_migration(int64_t task_id);
  void end_migration(int64_t task_id);

 private:
  struct Turn;
  Awaitable<std::pair<OpencodeEndpoint, std::string>> ensure_opencode_session(
      const OpencodeTurnRequest& r);
  // Ends the turn: the slot is released before the end is told, so a send that reacts to
  // the end is never refused as a second turn.
  void finish_opencode_turn(int64_t task_id, uint64_t serial, bool is_error, std::optional<session::Usage> usage);
  void emit(int64_t task_id, session::DisplayEvent event);
  void clear_permissions(int64_t task_id);
  // The safe answer to a prompt still unanswered after the answer time-out.
  Awaitable<void> answer_timeout(int64_t task_id, std::string request_id, bool question,
                                 OpencodeEndpoint endpoint, std::shared_ptr<Turn> turn);
  struct AskedQuestion {
    std::string session_id;
    json::Box questions;
  };
  std::optional<AskedQuestion> take_question(int64_t task_id, const std::string& request_id);
  bool prompt_pending(int64_t task_id, const std::string& request_id);

  asio::any_io_executor ex_;
  OpencodeDriverServices services_;
  void end_turn(int64_t task_id, uint64_t serial);

  std::mutex mu_;
  // task id → serial of its running turn; the serial keeps a finished turn from
  // releasing the slot of the next one.
  std::map<int64_t, uint64_t> running_;
  uint64_t next_serial_ = 0;
  std::set<int64_t> migrating_;
  std::mutex questions_mu_;
  std::map<int64_t, std::map<std::string, AskedQuestion>> questions_;  // task → request id → question
};

// OpenCode's answers from the window's: one list of labels per question, in the order
// asked; a question's answer is found by its text, else by its header; a text is one
// label, a list its labels, anything else none.
nlohmann::json opencode_question_answers(const nlohmann::json& questions, const nlohmann::json& answers);

// ---------------------------------------------------------------------------------------
// Session migration between folders (opencode export / import)

// No move is needed without a session or between two spellings of one folder key.
bool opencode_migration_not_needed(std::string_view old_dir, std::string_view new_dir,
                                   const std::optional<std::string>& session_id);
std::vector<std::string> opencode_export_args(std::string_view session_id);
std::vector<std::string> opencode_import_args(std::string_view file);

struct MigrationContext {
  std::shared_ptr<OpencodeDriver> driver;
  store::StoreHandle store;
  fs::path data_dir;
  asio::any_io_executor blocking;  // CLI runs and git wait there
  std::chrono::seconds cli_limit = std::chrono::seconds(60);
};
// Moves the task's session into `new_dir`'s database (when needed) and points the task
// at that folder and its worktree branch. Refused while a turn of the task runs, or any
// turn in either folder; the export goes through a private 0600 file removed in every
// case. Answers the updated task.
Awaitable<store::Task> migrate_opencode_session_inner(MigrationContext ctx, int64_t task_id,
                                                      std::string new_dir);

// Copies sessions the user ran with their own `opencode` in `folder` (kept in the user's
// own database, not in the folder's database of ours) into the folder's database, so that
// a task holding one resumes it. A session the folder's database holds already is left as
// it is. The first failure is thrown, with the CLI's reason.
struct AdoptContext {
  store::StoreHandle store;
  fs::path data_dir;
  std::function<platform::Environment()> base_env;  // empty: this process's environment
  std::chrono::seconds cli_limit = std::chrono::seconds(60);
};
// Blocking.
void adopt_user_opencode_sessions(const AdoptContext& ctx, const std::string& folder,
                                  const std::vector<std::string>& session_ids);

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs the OpenCode CLI with OPENCODE_DB set to `db` (an empty path: the user's own
// database, as their environment names it), no input, output collected. Past `limit`
// its whole process group is killed: internal "opencode {args} 超时({n}s)".
CliRun run_opencode_cli(const std::string& exe, const std::vector<std::string>& args, const fs::path& db,
                        const std::string& cwd, std::chrono::seconds limit = std::chrono::seconds(60),
                        const std::function<platform::Environment()>& base_env = {});

}  // namespace tw::opencode
