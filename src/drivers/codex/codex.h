// The Codex driver: the pure pieces that turn a Codex app-server's notifications and
// thread items into display events, the normalisers of its tool calls (shell reads,
// script runners, structured patches) and its model catalogs. Every value returned is
// owned by the caller; nothing here keeps state except the shell hooks it installs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/codex/agent.h"
#include "drivers/codex/driver.h"
#include "drivers/codex/history.h"
#include "drivers/codex/hooks.h"
#include "drivers/codex/launch.h"
#include "drivers/codex/marketplaces.h"
#include "drivers/codex/mcp.h"
#include "drivers/codex/plugins.h"
#include "drivers/codex/relay.h"
#include "drivers/codex/skills.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/providers.h"

namespace tw::codex {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using session::DisplayEvent;
using session::EditPair;

// ---------------------------------------------------------------------------------------
// Notifications: which thread they belong to, and their display events.

struct RoutedEvents {
  // (sub-agent thread id, parent tool-use id) pairs to add to the task's map.
  std::vector<std::pair<std::string, std::string>> registrations;
  std::vector<DisplayEvent> main_events;
  // Already marked with the parent tool-use id.
  std::vector<DisplayEvent> sub_agent_events;
};

// A task's main thread and the sub-agents it started share one notification stream;
// notifications of any other thread are dropped (both lists empty).
RoutedEvents route_codex_thread_event(std::string_view method, const Json& params,
                                      const std::optional<std::string>& main_thread_id,
                                      const SubAgentThreads& sub_agent_threads);
// The events of one notification of any thread; empty for a method not handled.
std::vector<DisplayEvent> map_codex_notification(std::string_view method, const Json& params);
// The string elements of item.receiverThreadIds, in order.
std::vector<std::string> receiver_thread_ids(const Json& item);
std::string str_field_or_empty(const Json& object, std::string_view key);
// False for a warning this process already showed: Codex repeats some every turn (the
// fallback model metadata), and once per task says it. Every other notification is true.
bool first_showing(std::string_view method, const Json& params, std::set<std::string>& shown);

// ---------------------------------------------------------------------------------------
// Thread items. A tool call gives a `tool_use` when it starts and its `tool_result`
// when it completes, under the same id; messages and reasoning are shown once complete.

std::vector<DisplayEvent> map_codex_item(const Json& item, bool started);

// What an ended mcpToolCall item's card shows: the server's result as the app-server tells
// it (JSON text), else the call's error message, else its status.
std::string codex_mcp_result_text(const Json& item);
// The app-server's form of the result an MCP server answered (`CallToolResult`, as the
// rollout keeps it), so a reloaded card reads as the live one did.
Json codex_mcp_result_as_told(const Json& call_tool_result);

// The "kind" object of a file change; none when its type is not add, delete or update.
struct FileChangeKind {
  session::PatchOpKind kind = session::PatchOpKind::kAdd;
  std::optional<std::string> move_path;  // update only
  bool operator==(const FileChangeKind&) const = default;
};
std::optional<FileChangeKind> parse_file_change_kind(const Json& kind);
// The edit pairs of a live fileChange item's "changes" (file index = position).
std::vector<EditPair> expand_item_file_changes(std::string_view call_id, const Json& changes);
// The edit pairs of a recorded patch's sections (file index = position).
std::vector<EditPair> expand_patch_file_ops(std::string_view call_id,
                                            const std::vector<session::PatchFileOp>& ops);
// The input of a spawnAgent card: the present, non-null agentType, agent, prompt, task,
// instructions and model of the item.
Json spawn_agent_input(const Json& item);

// ---------------------------------------------------------------------------------------
// Shell commands shown as file reads and script runs.

struct ShellReadCommand {
  std::string path;
  // The output is the file's plain text from this 1-based line (absent: the end of a
  // file, or an already numbered listing).
  std::optional<uint64_t> first_line;
  // Inclusive; present only with first_line, for a closed range.
  std::optional<uint64_t> last_line;
  bool operator==(const ShellReadCommand&) const = default;
};

// Never fails: a command it cannot read is simply not a read.
std::optional<ShellReadCommand> classify_read_command(std::string_view command);
// The inner script of "bash -lc '…'", "pwsh -Command …", "cmd /c …" and the like.
std::optional<std::string> unwrap_shell_wrapper(std::string_view command);
// "node", "python", "php", "perl", "bun", "deno" or "ruby".
std::optional<std::string> detect_script_runner(std::string_view command);
// Adds file_path, mapped_kind "read" and, for a closed range, offset and limit.
void annotate_codex_read_command(std::string_view command, Json& input);
void annotate_codex_script_runner(std::string_view command, Json& input);
// The file text of a read's output with its lines numbered; other outputs unchanged.
std::string normalize_codex_read_output(std::string_view command, std::string output);
// Hands the three functions above to the history reader (start-up).
void install_codex_shell_hooks();

// ---------------------------------------------------------------------------------------
// Structured patch calls rendered as apply_patch text.

enum class PatchOperation { kAddFile, kDeleteFile, kUpdateFile, kReplaceFile, kBatch };
// By the name's suffix: "_add_file", "_delete_file", "_update_file", "_replace_file",
// "_batch".
std::optional<PatchOperation> patch_op_from_tool_name(std::string_view name);
// The patch text of one call, or the arguments as compact JSON when the call cannot be
// rendered (unknown name, empty batch, or a path holding a line end).
std::string patch_ops_to_patch_text(std::string_view tool_name, const Json& args);
// Appends the hunk lines of one update_file operation's `hunks`.
void render_patch_hunks(std::string& out, const Json& hunks);

// ---------------------------------------------------------------------------------------
// Model catalogs

struct CodexCatalogEntry {
  std::string slug;
  uint64_t context_window = 0;
  bool operator==(const CodexCatalogEntry&) const = default;
};

struct CodexCatalogUpdate {
  std::vector<std::string> models;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::map<std::string, uint64_t> context_windows;
  bool operator==(const CodexCatalogUpdate&) const = default;
};

struct CatalogTemplate {
  std::string base_instructions;
  Json model_messages;
};

inline constexpr uint64_t kDefaultDirectContextWindow = 258400;

// What a tool card of an interrupted turn ends with, live and read back; the window shows
// it in its own language, as it does the note of the same words.
inline constexpr std::string_view kCodexInterruptedText = "已被你中断";

// The listed shell_command models of a catalog text. Throws AppError with
// "解析模型目录 JSON 失败: …", "模型目录 JSON 缺少 models 数组" or "模型目录条目缺少 slug".
std::vector<CodexCatalogEntry> parse_codex_model_catalog(std::string_view text);
// models_cache.json of the Codex home; none when missing or not a valid catalog. Throws
// only when the Codex home cannot be determined.
std::optional<std::vector<CodexCatalogEntry>> read_cached_codex_catalog();
std::optional<std::vector<CodexCatalogEntry>> read_cached_codex_catalog_in(const fs::path& codex_home);
std::vector<CodexCatalogEntry> prefer_cached_codex_catalog(
    std::optional<std::vector<CodexCatalogEntry>> cached, std::vector<CodexCatalogEntry> fresh);
CodexCatalogUpdate diff_codex_catalog(const std::vector<std::string>& previous_ids,
                                      const std::vector<CodexCatalogEntry>& entries);

std::optional<CatalogTemplate> catalog_template_from_json(std::string_view text);
Json default_model_messages(std::string_view base_instructions);
Json reasoning_level_presets();
Json direct_catalog_entry(std::string_view model_id, uint64_t context_window,
                          std::string_view base_instructions, const Json& model_messages);
// The built-in instructions (CRLF line ends) used when no catalog gives a template.
const std::string& default_codex_base_instructions();
// Writes <dir>/codex-direct-models.json for every model of every provider with a
// Responses URL; none when there is no such model or the file cannot be written. An
// unchanged catalog is not rewritten. Never throws.
std::optional<fs::path> write_codex_direct_catalog(const fs::path& dir,
                                                   const std::vector<store::ModelProvider>& providers);

}  // namespace tw::codex
