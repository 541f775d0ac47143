// The task store: one SQLite connection (tarnwheel.db) behind one mutex, its schema and
// migrations, tasks, workspaces, application settings and the new-task configuration.
// Every store function takes the locked connection (`Conn&`) from StoreHandle::lock()
// and never locks by itself; errors are tw::AppError (Io carries SQLite's message).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/core.h"
#include "base/json/json.h"

struct sqlite3;

namespace tw::store {

// ---- Secrets at rest ----------------------------------------------------------------
// The store never holds provider keys or bot credentials in the clear; it calls these.
// `open` answers nullopt for a text that is not a sealed value (a plain value written
// by an earlier version), which callers then take as it is; it throws for a sealed value
// that does not open under this installation's key.
struct Sealer {
  std::function<std::string(std::string_view clear)> seal;
  std::function<std::optional<std::string>(std::string_view stored)> open;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct StmtCache;  // prepared statements kept by the connection (store/db.h)

// ---- Connection -----------------------------------------------------------------------
// The locked connection. Only a StoreHandle guard hands one out.
class Conn {
 public:
  sqlite3* db() const { return db_; }
  const Sealer& sealer() const { return sealer_; }
  std::chrono::system_clock::time_point now() const { return clock_(); }
  // The store's RFC 3339 text of now(): "2024-05-01T10:00:00.5+00:00".
  std::string now_text() const;

 private:
  friend class StoreHandle;
  friend class Stmt;
  friend void clear_statement_cache(Conn& c);
  sqlite3* db_ = nullptr;
  Sealer sealer_;
  Clock clock_;
  // Each SQL text is prepared once per connection: the send paths reload providers and
  // tasks on every turn, and re-preparing would parse the same SQL each time.
  std::shared_ptr<StmtCache> cache_;
};

struct StoreOptions {
  Sealer sealer;   // required
  Clock clock;     // defaults to the system clock
};

// Shared owner of the connection; copies share it. The connection closes with the last copy.
class StoreHandle {
 public:
  // Creates a missing parent folder 0700 and the database file 0600 (SQLite gives its
  // journal the file's mode), turns foreign keys on and runs the migrations. A file that
  // is not a database fails with SQLite's message and is left as it was.
  static StoreHandle open(const std::filesystem::path& db_file, StoreOptions options);

  class Guard {
   public:
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_; }

   private:
    friend class StoreHandle;
    Guard(std::mutex& mu, Conn* conn) : lock_(mu), conn_(conn) {}
    std::unique_lock<std::mutex> lock_;
    Conn* conn_;
  };
  // Hold the guard for one store operation only, never across an asynchronous wait.
  Guard lock() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Brings any earlier schema (or an empty database) to the current one. Each step runs in
// one transaction with its guard, so an interrupted step is redone whole at the next start.
void run_migrations(Conn& c);

// Copies the database of an earlier installation into `data_dir`/tarnwheel.db when there
// is none yet. `legacy_app_data` is the folder that held the earlier installations'
// identifier folders (none: only the in-place source is tried). The copy goes through a
// temporary sibling, so a failed copy never leaves a partial tarnwheel.db.
void migrate_legacy_database(const std::filesystem::path& data_dir,
                             const std::optional<std::filesystem::path>& legacy_app_data);

// Runs `body` inside BEGIN IMMEDIATE … COMMIT (a savepoint when already inside a
// transaction); any exception rolls everything back and is rethrown.
void in_transaction(Conn& c, const std::function<void()>& body);

// The store's RFC 3339 form: UTC, "+00:00", fraction only when not zero (3, 6 or 9 digits).
std::string rfc3339(std::chrono::system_clock::time_point t);

// ---- Task enums ------------------------------------------------------------------------
enum class TaskStatus { kIdle, kRunning, kSuccess, kError };
enum class CliKind { kClaude, kCodex, kOpencode, kKimi, kQoder, kHermes, kPi, kDsh };
// The family's product name as messages name it: "Claude Code", "Codex", "OpenCode",
// "Kimi Code", "Qoder", "Hermes", "Pi", "dsh".
std::string_view cli_family_label(CliKind kind);
enum class Model { kFable, kOpus, kSonnet, kHaiku };
enum class Effort { kLow, kMedium, kHigh, kXhigh, kMax, kUltracode };
enum class PermissionMode { kDefault, kPlan, kAcceptEdits, kAuto, kDontAsk, kBypassPermissions };
enum class CodexEffort { kMinimal, kLow, kMedium, kHigh, kXhigh };
enum class CodexApproval { kReadOnly, kAuto, kFullAccess };
enum class OpencodeEffort { kDefault, kMinimal, kLow, kMedium, kHigh, kXhigh };
enum class QoderEffort { kDefault, kLow, kMedium, kHigh, kXhigh, kMax };
enum class PiThinkingLevel { kOff, kMinimal, kLow, kMedium, kHigh, kXhigh, kMax };

template <class E>
struct WireNames;  // WireNames<E>::names: the wire names in declaration order

#define TW_STORE_WIRE_NAMES(E, ...)                                   \
  template <>                                                         \
  struct WireNames<E> {                                               \
    static constexpr std::string_view names[] = {__VA_ARGS__};        \
  };
TW_STORE_WIRE_NAMES(TaskStatus, "idle", "running", "success", "error")
TW_STORE_WIRE_NAMES(CliKind, "claude", "codex", "opencode", "kimi", "qoder", "hermes", "pi", "dsh")
TW_STORE_WIRE_NAMES(Model, "fable", "opus", "sonnet", "haiku")
TW_STORE_WIRE_NAMES(Effort, "low", "medium", "high", "xhigh", "max", "ultracode")
TW_STORE_WIRE_NAMES(PermissionMode, "default", "plan", "acceptEdits", "auto", "dontAsk",
                    "bypassPermissions")
TW_STORE_WIRE_NAMES(CodexEffort, "minimal", "low", "medium", "high", "xhigh")
TW_STORE_WIRE_NAMES(CodexApproval, "readOnly", "auto", "fullAccess")
TW_STORE_WIRE_NAMES(OpencodeEffort, "default", "minimal", "low", "medium", "high", "xhigh")
TW_STORE_WIRE_NAMES(QoderEffort, "default", "low", "medium", "high", "xhigh", "max")
TW_STORE_WIRE_NAMES(PiThinkingLevel, "off", "minimal", "low", "medium", "high", "xhigh", "max")
#undef TW_STORE_WIRE_NAMES

template <class E>
std::string_view to_wire(E e) {
  return WireNames<E>::names[static_cast<size_t>(e)];
}
// Exact, case-sensitive; anything else throws json::Error "unknown variant `x`, expected …".
template <class E>
E enum_from_str(std::string_view s) {
  return static_cast<E>(json::variant_from_str(s, WireNames<E>::names));
}
template <class E>
std::optional<E> enum_from_wire(std::string_view s) {
  for (size_t k = 0; k < std::size(WireNames<E>::names); ++k) {
    if (WireNames<E>::names[k] == s) return static_cast<E>(k);
  }
  return std::nullopt;
}
// A string or {"name": null}; errors as json::as_variant.
template <class E>
E enum_from_node(const json::Node& v) {
  return static_cast<E>(json::as_variant(v, WireNames<E>::names));
}

// ---- Task ----------------------------------------------------------------------------
struct Task {
  int64_t id = 0;
  int64_t workspace_id = 0;
  std::string title;
  std::optional<std::string> claude_session_id;
  TaskStatus status = TaskStatus::kIdle;
  Model model = Model::kOpus;
  Effort effort = Effort::kHigh;
  PermissionMode permission_mode = PermissionMode::kDefault;
  CliKind cli_kind = CliKind::kClaude;
  bool unread = false;
  std::string created_at;
  std::string last_activity_at;
  std::optional<std::string> pinned_at, provider_id, provider_model, worktree_path,
      worktree_branch, archived_at;
  CodexEffort codex_effort = CodexEffort::kMedium;
  CodexApproval codex_approval = CodexApproval::kAuto;
  std::optional<std::string> codex_model, codex_provider_id, codex_provider_model,
      codex_thread_id;
  std::string codex_relay_pinned_model, codex_relay_placeholder;
  std::optional<std::string> opencode_session_id, opencode_model, opencode_provider_id,
      opencode_provider_model, opencode_agent, opencode_permission;
  OpencodeEffort opencode_effort = OpencodeEffort::kDefault;
  std::optional<std::string> kimi_session_id, kimi_model, kimi_mode, kimi_thinking,
      qoder_session_id, qoder_model;
  QoderEffort qoder_effort = QoderEffort::kDefault;
  PermissionMode qoder_permission = PermissionMode::kDefault;
  std::optional<uint64_t> qoder_context_window;
  std::optional<std::string> hermes_session_id, hermes_model, hermes_provider_id,
      hermes_provider_model, pi_provider, pi_model;
  std::optional<PiThinkingLevel> pi_thinking;
  std::optional<std::string> dsh_preset, dsh_model, dsh_permission;
  std::optional<int64_t> group_id;
  std::optional<std::string> member_id;
};

// Compact JSON object with all 54 keys in the record's order, null for absent values.
std::string task_to_json(const Task& t);
std::string tasks_to_json(std::span<const Task> tasks);

Task get_task(Conn& c, int64_t id);  // any failure: NotFound "task {id}"
std::vector<Task> list_tasks(Conn& c, int64_t workspace_id);
// The same listing as the JSON array tasks_to_json(list_tasks(...)) writes, byte for byte,
// written straight from the rows.
std::string list_tasks_json(Conn& c, int64_t workspace_id);
// The same text in pieces: whenever at least `piece_size` bytes of whole rows are written
// they go to `piece`; what is left (at least the closing bracket) is returned.
std::string list_tasks_json(Conn& c, int64_t workspace_id, size_t piece_size,
                            const std::function<void(std::string)>& piece);
std::vector<Task> list_all_tasks(Conn& c);
std::optional<std::string> get_task_worktree_path(Conn& c, int64_t id);  // no row: NotFound
std::optional<std::pair<int64_t, std::string>> get_task_group_member(Conn& c, int64_t id);
Task insert_task(Conn& c, int64_t workspace_id, std::string_view title, Model model,
                 Effort effort, PermissionMode mode, CliKind kind,
                 const std::optional<std::string>& provider_id,
                 const std::optional<std::string>& provider_model);
void delete_task(Conn& c, int64_t id);
void rename_task(Conn& c, int64_t id, std::string_view title);  // blank: Invalid "title 不能为空"
void set_task_pinned(Conn& c, int64_t id, bool pinned);
void set_task_status(Conn& c, int64_t id, TaskStatus status);
void set_task_unread(Conn& c, int64_t id, bool unread);
void touch_task_activity(Conn& c, int64_t id);
void set_task_archived(Conn& c, int64_t id, bool archived);
void set_task_cli_kind(Conn& c, int64_t id, CliKind kind);
Task set_task_worktree(Conn& c, int64_t id, const std::optional<std::string>& path,
                       const std::optional<std::string>& branch);
Task update_task_model_config(Conn& c, int64_t id, Model model, Effort effort,
                              PermissionMode mode, const std::optional<std::string>& provider_id,
                              const std::optional<std::string>& provider_model);
void set_claude_session_id(Conn& c, int64_t id, std::string_view session_id);
void clear_claude_session_id(Conn& c, int64_t id);
void clear_all_session_ids(Conn& c, int64_t id);  // hermes_session_id is kept
void set_task_group_member(Conn& c, int64_t id, int64_t group_id, std::string_view member_id);
// now − count months ("months"), − count hours ("hours"), − count days (anything else).
std::chrono::system_clock::time_point auto_archive_cutoff(std::chrono::system_clock::time_point now,
                                                          uint32_t count, std::string_view unit);
std::vector<int64_t> auto_archive_tasks(Conn& c, uint32_t count, std::string_view unit,
                                        std::span<const int64_t> excluded);
int64_t reset_running_to_idle(Conn& c);

// ---- Per-family configuration (each user-chosen setter answers the reloaded task) -----
Task set_codex_model(Conn& c, int64_t id, const std::optional<std::string>& model,
                     const std::optional<std::string>& provider_id,
                     const std::optional<std::string>& provider_model);
Task set_codex_config(Conn& c, int64_t id, CodexEffort effort, CodexApproval approval);
void set_codex_thread_id(Conn& c, int64_t id, std::string_view thread_id);
void set_codex_relay_pins(Conn& c, int64_t id, std::string_view pinned_model,
                          std::string_view placeholder);
Task set_opencode_model(Conn& c, int64_t id, const std::optional<std::string>& model,
                        const std::optional<std::string>& provider_id,
                        const std::optional<std::string>& provider_model);
Task set_opencode_permission(Conn& c, int64_t id, const std::optional<std::string>& permission);
Task set_opencode_effort(Conn& c, int64_t id, OpencodeEffort effort);
void set_opencode_session_id(Conn& c, int64_t id, std::string_view session_id);
Task set_kimi_model(Conn& c, int64_t id, const std::optional<std::string>& model);
Task set_kimi_mode(Conn& c, int64_t id, const std::optional<std::string>& mode);
Task set_kimi_thinking(Conn& c, int64_t id, const std::optional<std::string>& thinking);
Task set_kimi_config(Conn& c, int64_t id, const std::optional<std::string>& model,
                     const std::optional<std::string>& mode,
                     const std::optional<std::string>& thinking);
void set_kimi_session_id(Conn& c, int64_t id, std::string_view session_id);
Task set_qoder_model(Conn& c, int64_t id, const std::optional<std::string>& model);
Task set_qoder_effort(Conn& c, int64_t id, QoderEffort effort);
Task set_qoder_permission(Conn& c, int64_t id, PermissionMode mode);
Task set_qoder_context_window(Conn& c, int64_t id, std::optional<int64_t> window);
void set_qoder_session_id(Conn& c, int64_t id, std::string_view session_id);
void clear_qoder_session_id(Conn& c, int64_t id);
Task set_hermes_model(Conn& c, int64_t id, const std::optional<std::string>& model,
                      const std::optional<std::string>& provider_id,
                      const std::optional<std::string>& provider_model);
void set_hermes_session_id(Conn& c, int64_t id, std::string_view session_id);
void clear_hermes_session_id(Conn& c, int64_t id);
// Exactly one of provider and model present: Invalid "Pi provider 与 model 必须同时设置或同时清空".
Task set_pi_config(Conn& c, int64_t id, const std::optional<std::string>& provider,
                   const std::optional<std::string>& model,
                   std::optional<PiThinkingLevel> thinking);
Task set_dsh_config(Conn& c, int64_t id, const std::optional<std::string>& preset,
                    const std::optional<std::string>& model,
                    const std::optional<std::string>& permission);
void clear_session_id_for_kind(Conn& c, int64_t id, CliKind kind);
Task update_task_config(Conn& c, int64_t id, Model model, Effort effort, PermissionMode mode,
                        std::optional<CliKind> kind, const std::optional<std::string>& provider_id,
                        const std::optional<std::string>& provider_model);
Task update_opencode_permission(Conn& c, int64_t id, const std::optional<std::string>& permission);
// Makes the task's configuration the default for new tasks; a failing write is logged only.
void remember_task_config(Conn& c, int64_t id);

// ---- NewTaskConfig ---------------------------------------------------------------------
struct NewTaskConfig {
  Model model = Model::kOpus;
  Effort effort = Effort::kMax;
  PermissionMode permission_mode = PermissionMode::kBypassPermissions;
  CliKind cli_kind = CliKind::kClaude;
  std::optional<std::string> provider_id, provider_model;
  CodexEffort codex_effort = CodexEffort::kMedium;
  CodexApproval codex_approval = CodexApproval::kAuto;
  std::optional<std::string> codex_model, codex_provider_id, codex_provider_model,
      opencode_model, opencode_provider_id, opencode_provider_model, opencode_agent,
      opencode_permission;
  OpencodeEffort opencode_effort = OpencodeEffort::kDefault;
  std::optional<std::string> kimi_model, kimi_mode, kimi_thinking, qoder_model;
  std::optional<QoderEffort> qoder_effort;
  std::optional<PermissionMode> qoder_permission;
  std::optional<uint64_t> qoder_context_window;
  std::optional<std::string> hermes_model, hermes_provider_id, hermes_provider_model,
      pi_provider, pi_model;
  std::optional<PiThinkingLevel> pi_thinking;
  std::optional<std::string> dsh_preset, dsh_model, dsh_permission;

  bool operator==(const NewTaskConfig&) const = default;
};

// The 33 keys in declaration order.
extern const std::string_view kNewTaskConfigFields[33];
std::string new_task_config_to_json(const NewTaskConfig& c);
// Object or array form. Errors are json::Error with the texts of serde-style readers
// ("missing field `model` at line 1 column 2"); positions only for the text reader.
NewTaskConfig new_task_config_from_json(std::string_view text);
NewTaskConfig new_task_config_from_value(const nlohmann::json& value);
NewTaskConfig new_task_config_from_node(const json::Node& v);
// null gives none.
std::optional<NewTaskConfig> new_task_config_opt_from_value(const nlohmann::json& value);

NewTaskConfig get_new_task_config(Conn& c);
void set_new_task_config(Conn& c, const NewTaskConfig& config);
// Inserts the task and writes its own family's settings, all in one transaction: a
// failing step leaves no task behind.
Task create_task_with_config(Conn& c, int64_t workspace_id, std::string_view title,
                             const NewTaskConfig& config);

// ---- Workspaces -----------------------------------------------------------------------
struct Workspace {
  int64_t id = 0;
  std::string name;
  std::string path;
  bool git_detected = false;
  bool operator==(const Workspace&) const = default;
};
std::string workspace_to_json(const Workspace& w);         // id, name, path, git_detected
std::string workspace_to_bridge_json(const Workspace& w);  // id, name, path, gitDetected
std::vector<Workspace> list_workspaces(Conn& c);
Workspace get_workspace_by_path(Conn& c, std::string_view path);  // NotFound "workspace {path}"
Workspace upsert_workspace(Conn& c, std::string_view name, std::string_view path,
                           bool git_detected);
void set_workspace_sort_order(Conn& c, std::span<const int64_t> ids);
void delete_workspace(Conn& c, int64_t id);

// ---- Application settings -------------------------------------------------------------
std::optional<std::string> get_setting(Conn& c, std::string_view key);
void set_setting(Conn& c, std::string_view key, std::string_view value);
void set_or_delete_setting(Conn& c, std::string_view key, const std::optional<std::string>& value);

CliKind get_cli_kind(Conn& c);
void set_cli_kind(Conn& c, CliKind kind);
std::optional<std::string> get_cli_path(Conn& c, CliKind kind);
void set_cli_path(Conn& c, CliKind kind, const std::optional<std::string>& path);

struct EnvVar {
  std::string key;
  std::string value;
  bool operator==(const EnvVar&) const = default;
};
std::string env_var_to_json(const EnvVar& v);
bool is_valid_env_key(std::string_view key);
std::vector<EnvVar> sanitize_env_vars(std::vector<EnvVar> vars);
// Values are sealed at rest (names are not); reading opens them, and a value written in
// the clear by an earlier version reads as it is.
std::vector<EnvVar> get_env_vars(Conn& c);
void set_env_vars(Conn& c, std::vector<EnvVar> vars);
// Seals the values an earlier version stored in the clear (run at every start).
void seal_plain_env_vars(Conn& c);

struct ShareConfig {
  std::string server_url;
  std::string access_key;
};
ShareConfig get_share_config(Conn& c);

struct AutoArchiveConfig {
  bool enabled = true;
  uint32_t count = 7;
  std::string unit = "days";
  bool operator==(const AutoArchiveConfig&) const = default;
};
AutoArchiveConfig get_auto_archive_config(Conn& c);
void set_auto_archive_config(Conn& c, const AutoArchiveConfig& config);

bool get_keepalive_on_screen_off(Conn& c);
void set_keepalive_on_screen_off(Conn& c, bool on);
bool get_account_usage_enabled(Conn& c);
void set_account_usage_enabled(Conn& c, bool on);
bool get_code_checkpoints_enabled(Conn& c);
void set_code_checkpoints_enabled(Conn& c, bool on);
bool get_example_workspace_seeded(Conn& c);
void set_example_workspace_seeded(Conn& c, bool on);

// ---- Sealed secrets ---------------------------------------------------------------------
// Bot credentials (the `credentials` JSON of a `bots` row), sealed in the column.
std::optional<std::string> get_bot_credentials(Conn& c, std::string_view bot_id);
void set_bot_credentials(Conn& c, std::string_view bot_id, const std::optional<std::string>& json);
// The one conversion of the older bot columns: fills sealed `credentials` from
// `bot_token`/`base_url`/`ilink_*` and clears the clear-text `bot_token`.
void migrate_bot_credentials_json(Conn& c);
// Provider API keys: '' stays ''; a plain key left by an earlier version reads as it is;
// a sealed key that does not open here (another installation's) reads as ''.
std::string get_provider_api_key(Conn& c, std::string_view provider_id);
void set_provider_api_key(Conn& c, std::string_view provider_id, std::string_view key);

// ---- Model providers ----------------------------------------------------------------------
// Trims Unicode white space at both ends: the one trimming every provider rule uses, so
// that "blank" means the same to the commands, the lookups and the store.
std::string trim_unicode(std::string_view s);

// The `model_providers` registry. Nothing caches it: callers reload under the lock
// whenever they need a provider, so an edit is seen by the next send.
enum class ModelProviderKind { kBuiltin, kCustom, kOauth };
enum class AnthropicAuthStyle { kAuthToken, kApiKey };
enum class ProviderProxyMode { kSystem, kCustom, kDirect };

template <>
struct WireNames<ModelProviderKind> {
  static constexpr std::string_view names[] = {"builtin", "custom", "oauth"};
};
template <>
struct WireNames<AnthropicAuthStyle> {
  static constexpr std::string_view names[] = {"auth_token", "api_key"};
};
template <>
struct WireNames<ProviderProxyMode> {
  static constexpr std::string_view names[] = {"system", "custom", "direct"};
};

// Model ids that stand in for Claude Code's three tiers on a provider.
struct ClaudeModelMap {
  std::optional<std::string> opus, sonnet, haiku;
  bool operator==(const ClaudeModelMap&) const = default;
};
// Present members only, in the order opus, sonnet, haiku; "{}" when none.
std::string claude_model_map_to_json(const ClaudeModelMap& m);
// Object (or array) form; unknown members are skipped, a repeated one is an error
// (json::Error).
ClaudeModelMap claude_model_map_from_node(const json::Node& v);

struct ModelProvider {
  std::string id;
  ModelProviderKind kind = ModelProviderKind::kCustom;
  std::string name;
  std::string anthropic_base_url, openai_base_url, responses_base_url;
  std::string api_key;  // clear text in memory; sealed in the column
  AnthropicAuthStyle auth_style = AnthropicAuthStyle::kAuthToken;
  std::vector<std::string> models;
  ClaudeModelMap model_map;
  std::map<std::string, uint64_t> model_context_windows;
  bool enabled = false;
  int64_t sort_order = 0;
  ProviderProxyMode proxy_mode = ProviderProxyMode::kSystem;
  std::string proxy_url, proxy_no_proxy;
  std::string oauth_login_args, oauth_logout_args, oauth_status_args, oauth_usage_args;
  std::string codex_model_catalog_json;
  bool codex_usage_experimental_enabled = false;
  bool operator==(const ModelProvider&) const = default;
};

// The front end's form: camel-case keys in the field order above (apiKey included: the
// page shows it in a masked field).
std::string model_provider_to_json(const ModelProvider& p);
std::string model_providers_to_json(std::span<const ModelProvider> providers);

// Every row, by sort_order then created_at. A row that does not decode fails the whole
// call with Io; unreadable JSON columns and unknown enum texts read as their defaults.
std::vector<ModelProvider> load_model_providers(Conn& c);
// Any failure, a missing row included: NotFound "model provider {id}".
ModelProvider load_model_provider(Conn& c, std::string_view id);

// Seeding and repairs of the built-in and login rows, run by run_migrations. Each only
// inserts missing ids or fills values that are still empty or still an old default.
void backfill_responses_base_urls(Conn& c);  // only right after the column was added
void seed_builtin_providers(Conn& c);
void seed_oauth_providers(Conn& c);
void backfill_oauth_commands(Conn& c);
void backfill_provider_models(Conn& c);
void backfill_openai_base_urls(Conn& c);
void backfill_context_windows(Conn& c);
// Seals API keys that an earlier version left in the clear.
void seal_plain_provider_keys(Conn& c);

// The statements behind the provider commands. Refusals are Invalid with the user's
// text; a missing id is NotFound "model provider {id}".
ModelProvider create_model_provider(Conn& c, std::string_view name);

struct ModelProviderEdit {
  std::string id, name;
  std::string anthropic_base_url, openai_base_url, responses_base_url;
  std::string api_key;
  std::vector<std::string> models;
  ClaudeModelMap model_map;
  std::map<std::string, uint64_t> model_context_windows;
  ProviderProxyMode proxy_mode = ProviderProxyMode::kSystem;
  std::string proxy_url, proxy_no_proxy;
};
// Leaves kind, enabled, sort order, key style, login arguments and Codex columns alone.
ModelProvider update_model_provider(Conn& c, const ModelProviderEdit& edit);
void delete_model_provider(Conn& c, std::string_view id);  // custom rows only
void set_model_provider_enabled(Conn& c, std::string_view id, bool enabled);  // not oauth rows
ModelProvider set_model_provider_auth_style(Conn& c, std::string_view id, AnthropicAuthStyle style);
ModelProvider update_oauth_login_command(Conn& c, std::string_view id, std::string_view login_args,
                                         std::string_view logout_args, std::string_view status_args,
                                         std::string_view usage_args);
ModelProvider set_codex_usage_experimental(Conn& c, bool enabled);
// Stores a refreshed Codex catalog on "codex-oauth" and answers the row.
ModelProvider save_codex_catalog(Conn& c, std::span<const std::string> models,
                                 const std::map<std::string, uint64_t>& context_windows,
                                 std::string_view catalog_text);

}  // namespace tw::store
