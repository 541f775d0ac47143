// The Pi driver: runs Pi tasks as one long-lived `pi --mode rpc` process per task, with
// the managed bridge extension loaded. Pure pieces (line framing, output classification,
// the handshake check, automatic answers) are free functions; the live processes belong
// to one PiDriver, which the application keeps for its whole life.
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
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/dispatch.h"
#include "drivers/pi/image_block.h"
#include "platform/platform.h"
#include "session/session.h"
#include "store/store.h"

namespace tw::pi {

using Json = nlohmann::json;
using session::DisplayEvent;

// ---------------------------------------------------------------------------------------
// Protocol constants shared with the bridge extension

inline constexpr std::string_view kHandshakePrefix = "__TARNWHEL_PI_BRIDGE_HANDSHAKE_V1__";
inline constexpr std::string_view kSubAgentPrefix = "__TARNWHEL_PI_SUBAGENT_V1__";
inline constexpr std::string_view kPermissionTitle = "__TARNWHEL_PI_PERMISSION_V1__";
inline constexpr std::string_view kQuestionTitle = "__TARNWHEL_PI_ASK_USER_QUESTION_V1__";
inline constexpr size_t kMaxLineBytes = 16777216;

// ---------------------------------------------------------------------------------------
// Line framing

// Compact JSON (keys in byte order), invalid UTF-8 replaced, one line feed.
std::string pi_rpc_line(const Json& command);

// One decoded line: the value, or the line (invalid UTF-8 replaced) with the parser's text.
struct PiLineError {
  std::string line;
  std::string error;
};
using PiLine = std::variant<Json, PiLineError>;
PiLine parse_pi_line(std::string_view bytes);

// Cuts a byte stream into lines; a line (or an unterminated rest) over the limit fails
// the whole push with AppError "Pi RPC 单行超过 16777216 字节" and empties the buffer.
class PiLineDecoder {
 public:
  explicit PiLineDecoder(size_t limit = kMaxLineBytes) : limit_(limit) {}
  std::vector<PiLine> push(std::string_view bytes);

 private:
  std::string buf_;
  size_t limit_;
};

// ---------------------------------------------------------------------------------------
// Output classification

struct BridgeReport {
  std::string protocol;
  int64_t version = 0;
  std::string bridge_version;
  std::vector<std::string> capabilities;
};
// Empty when the bridge is acceptable, else the refusal text.
std::optional<std::string> check_pi_bridge_handshake(const BridgeReport& report);

namespace in {
struct Display { DisplayEvent event; };
struct Settled {};
struct TurnFailed {};
struct Response {
  std::string id;
  bool success = false;
  Json data;          // success
  std::string error;  // failure
  std::string command;  // only on a failure without an id
};
struct BridgeHandshake { BridgeReport report; };
struct UiPrompt {
  std::string request_id;
  DisplayEvent event;
  bool is_question = false;
};
struct UiUnsupported {
  std::string request_id;
  std::string method;
};
}  // namespace in
using PiInbound = std::variant<in::Display, in::Settled, in::TurnFailed, in::Response, in::BridgeHandshake,
                               in::UiPrompt, in::UiUnsupported>;

// One parsed stdout line → what the reader carries out, in order. Never fails.
std::vector<PiInbound> map_pi_event(const Json& line);
std::vector<std::string> pi_text_blocks(const Json& blocks);
std::string pi_content_text(const Json* value);
std::optional<std::string> pi_request_id(const Json& line);
bool is_pi_backfill_notice(std::string_view message);
std::optional<Json> parse_pi_ask_payload(const Json& payload);
std::optional<Json> map_pi_ask_question(const Json& question);

// ---------------------------------------------------------------------------------------
// Session files by task

std::optional<std::string> pi_session_path_get(store::Conn& c, int64_t task_id);
void pi_session_path_set(store::Conn& c, int64_t task_id, const std::string& path);
// The path when a file or folder is there.
std::optional<std::string> path_if_exists(const std::optional<std::string>& path);

// Pi's own session file: JSON lines, a "session" header, then entries that form a tree
// through "parentId"; the current branch ends at the file's last entry.
//
// Every line that parses as JSON, in file order (CR at line ends dropped; other lines
// skipped without notice).
std::vector<Json> parse_pi_session_lines(std::string_view text);
// Position of each entry by its text "id"; a later entry with the same id wins.
std::map<std::string, size_t> collect_entry_ids(const std::vector<Json>& entries);
bool is_pi_user_message_entry(const Json& entry);
// Positions of the branch that ends at `last`, root first: parents are followed while they
// are texts naming a known entry, and the walk stops at the first entry seen twice (a
// parent cycle of any length), so a broken or crafted file cannot hang it.
std::vector<size_t> pi_branch_walk(const std::vector<Json>& entries, const std::map<std::string, size_t>& ids,
                                   size_t last);
// Pi messages (a get_messages reply or the entries of a session file) as history entries.
std::vector<session::HistoryEntry> pi_messages_to_history(const std::vector<Json>& messages);
// The current branch of a session file as history; a missing file (or a folder) is empty.
// AppError::io "读取 Pi 会话 {path} 失败: {error}" when it cannot be read.
std::vector<session::HistoryEntry> load_pi_session_history(const std::filesystem::path& path);
// Copies the branch from the root through user message `ordinal` (counted over every
// branch in file order) into "<stem>-<session id>-fork-<ns>.jsonl" beside the source, with
// a new header id; the source is not changed. Returns the new path. AppError::invalid
// "Pi 会话用户消息序号 {n} 越界（共 {count} 条）" when there is no such message.
std::filesystem::path fork_pi_session_file(const std::filesystem::path& source, uint32_t ordinal);
// The same with the clock's reading given, for tests.
std::filesystem::path fork_pi_session_file_at(const std::filesystem::path& source, uint32_t ordinal,
                                              int64_t unix_nanos);

// ---------------------------------------------------------------------------------------
// Thinking levels

// The full list, in Pi's order.
std::vector<store::PiThinkingLevel> all_pi_thinking_levels();
// The data of a get_available_thinking_levels reply; AppError::invalid "Pi thinking levels
// 响应缺少 levels" or "Pi thinking levels 响应无效: {reading error}".
std::vector<store::PiThinkingLevel> parse_pi_thinking_levels(const Json& data);

// Registers pi_thinking_levels.
void register_commands(dispatch::Dispatcher& d);

// ---------------------------------------------------------------------------------------
// The bridge extension

// The bridge's source text as carried in the program.
std::string_view pi_bridge_source();
// Writes the bridge to <data_dir>/managed/pi/tarnwheel-pi-bridge.ts unless the same bytes
// are already there; returns its path. AppError::io with the failing step's text.
std::filesystem::path deploy_pi_managed_bridge(const std::filesystem::path& data_dir);

// ---------------------------------------------------------------------------------------
// Extension UI answers

enum class UiKind { kPermission, kQuestion };
// What the time-out writes: a refused permission, a cancelled question.
Json pi_automatic_ui_answer(std::string_view request_id, UiKind kind);
// The window's closing event of a prompt nobody answered.
DisplayEvent pi_ui_dismissal_event(std::string_view request_id, UiKind kind);

std::string_view permission_mode_name(store::PermissionMode mode);
std::string_view thinking_level_name(store::PiThinkingLevel level);

// ---------------------------------------------------------------------------------------
// The live processes

// A provider as the bridge registers it in Pi.
struct PiProviderLaunch {
  std::string id;
  std::string registration_json;  // the bridge's TARNWHEL_PI_PROVIDER_JSON (no key in it)
  std::string api_key;
  std::string api_kind;  // "openai-completions", "openai-responses" or "anthropic-messages"
  std::string base_url;
  bool operator==(const PiProviderLaunch&) const = default;
};

// A provider row and one of its models as a Pi launch; AppError::invalid with the
// user-facing reason when Pi cannot use them (OAuth, disabled, no key, unknown model, no
// API address).
PiProviderLaunch pi_provider_launch_config(const store::ModelProvider& provider, const std::string& model);
// Puts the provider into Pi's models.json under the file's edit lock, keeping every other
// provider and key; a file that does not parse is left alone (logged).
void pi_models_json(const PiProviderLaunch& launch, const std::filesystem::path& path);

// Everything that decides whether a running process still fits its task.
struct PiLaunchFingerprint {
  std::string cwd;
  std::string program;
  std::string permission_mode;
  std::string env_json;
  std::optional<std::string> provider_id;
  std::optional<std::string> model;
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_no_proxy;
  uint64_t generation = 0;
  bool approve = true;
  std::optional<store::PiThinkingLevel> thinking;
  bool operator==(const PiLaunchFingerprint&) const = default;
};

struct PiLaunchInputs {
  std::string cwd;
  std::optional<PiProviderLaunch> provider;
  std::optional<std::string> model;
  std::optional<store::PiThinkingLevel> thinking;
  store::PermissionMode permission_mode = store::PermissionMode::kDefault;
  bool approve = true;
  std::vector<store::EnvVar> env;
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_no_proxy;
  // The task's saved session file, when it still exists: Pi resumes it.
  std::optional<std::string> session_file;
};

struct PiServices {
  dispatch::App* app = nullptr;
  store::StoreHandle store;
  session::TaskEventEmitter* emitter = nullptr;
  std::shared_ptr<platform::OrphanGuard> guard;
  // The `pi` to run (the CLI lookup's answer); throws AppError with the lookup's text.
  std::function<std::string()> find_program;
  // The bridge file to load with "-e"; throws when it cannot be deployed.
  std::function<std::string()> bridge_path;
  // The environment every child starts from; empty means this process's environment.
  std::function<platform::Environment()> base_env;
  // Registers the provider in Pi's models.json; a failure is only logged.
  std::function<void(const PiProviderLaunch&)> merge_models_json;
  // Pi named the session file it writes: record it for the task.
  std::function<void(int64_t task_id, const std::string& path)> session_file_started;
  std::chrono::milliseconds handshake_timeout{8000};
  std::chrono::milliseconds write_timeout{3000};
  std::chrono::milliseconds reply_timeout{15000};
  std::chrono::milliseconds ui_timeout{300000};
  // Waits out an open extension prompt's time; empty means a steady timer. Tests step a
  // clock of their own instead of waiting five minutes.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> ui_wait;
  std::chrono::milliseconds interrupt_wait{3000};
};

struct PiProcess;

class PiDriver : public std::enable_shared_from_this<PiDriver> {
 public:
  static std::shared_ptr<PiDriver> create(PiServices services);
  ~PiDriver();

  // Makes sure the task has a live process matching `inputs` that passed the handshake.
  // Launches of one task are serialised, so two never race to register.
  boost::asio::awaitable<void> spawn_pi_process(int64_t task_id, PiLaunchInputs inputs);
  // One command with a fresh "tw-N" id; its reply's data, or AppError.
  boost::asio::awaitable<Json> pi_rpc_request(int64_t task_id, Json command, bool reap_on_failure);
  // Marks the turn in flight and writes the prompt; fails the turn when it cannot be
  // delivered. Refuses a second turn with "Pi 当前仍有一轮在运行".
  boost::asio::awaitable<void> send_prompt(int64_t task_id, Json prompt);
  // The user's answer line to an open prompt of the expected kind.
  boost::asio::awaitable<void> pi_extension_ui_respond(int64_t task_id, std::string request_id, UiKind kind,
                                                       Json answer);
  // "abort", then a wait for the turn to settle; a process that does not settle is stopped.
  boost::asio::awaitable<void> interrupt(int64_t task_id);
  boost::asio::awaitable<void> stop_pi_process(int64_t task_id);
  boost::asio::awaitable<void> invalidate_pi_process(int64_t task_id);
  // A task's new model and thinking level on its live process: sent to an idle one (and
  // recorded as what it now runs with, so the next send keeps it), a busy one only flagged
  // for replacement. No process: nothing to do. Throws AppError when Pi refuses.
  boost::asio::awaitable<void> pi_apply_task_settings(int64_t task_id, std::optional<std::string> provider,
                                                      std::optional<std::string> model,
                                                      std::optional<store::PiThinkingLevel> thinking);
  // The launch settings the task's live process runs with, none without one.
  std::optional<PiLaunchFingerprint> process_fingerprint(int64_t task_id);
  void stop_all_pi_processes();
  void stop_pi_processes_at_exit();

  bool has_process(int64_t task_id);
  bool turn_in_flight(int64_t task_id);
  std::optional<pid_t> process_pid(int64_t task_id);
  uint64_t generation() const { return generation_.load(); }
  void bump_generation() { ++generation_; }

  // Fails the running turn once (note, status error, result); false when none ran.
  bool pi_fail_running_turn(PiProcess& p, const std::string& message);

 private:
  explicit PiDriver(PiServices s);
  friend struct PiProcess;
  boost::asio::awaitable<void> launch(int64_t task_id, PiLaunchInputs inputs);
  boost::asio::awaitable<void> reader_loop(std::shared_ptr<PiProcess> p);
  boost::asio::awaitable<void> stderr_drain(std::shared_ptr<PiProcess> p);
  boost::asio::awaitable<void> ui_timeout(std::shared_ptr<PiProcess> p, std::string request_id, UiKind kind);
  boost::asio::awaitable<void> write_line(PiProcess& p, const Json& command);
  void carry_out(const std::shared_ptr<PiProcess>& p, PiInbound item);
  void set_task_status(PiProcess& p, bool is_error);
  void drain_pending_ui(PiProcess& p);
  void mark_stopped(const std::shared_ptr<PiProcess>& p);
  void reap(int64_t task_id, uint64_t instance);
  std::shared_ptr<PiProcess> find(int64_t task_id);
  boost::asio::any_io_executor ex_for_spawn();
  void emit(int64_t task_id, DisplayEvent event);

  PiServices s_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<PiProcess>> procs_;
  std::map<int64_t, std::shared_ptr<void>> launch_locks_;
  std::atomic<uint64_t> generation_{1};
  std::atomic<uint64_t> instances_{0};
};

PiLaunchFingerprint pi_launch_fingerprint(const PiLaunchInputs& inputs, const std::string& program,
                                          uint64_t generation);

}  // namespace tw::pi
