// Codex session files: the tool texts of its rollouts and the rollout history of a
// thread. Included through codex.h.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/line_file.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::session {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Codex tool texts. Codex records file edits as apply_patch text and lets its `exec` tool
// run small scripts that call the agent's own tools; the history reader turns both into
// ordinary tool cards. Pure text functions; none of them fails. The Codex driver maps
// live file changes with the same functions, so that live and loaded cards agree.

struct ExecShellCommand {
  std::string command;
  std::optional<std::string> workdir;
  std::optional<uint64_t> timeout_ms;
  bool operator==(const ExecShellCommand&) const = default;
};
struct ExecApplyPatch {
  std::string patch;
  bool operator==(const ExecApplyPatch&) const = default;
};
struct ExecUpdatePlan {
  bool operator==(const ExecUpdatePlan&) const = default;
};
using ExecScriptCall = std::variant<ExecShellCommand, ExecApplyPatch, ExecUpdatePlan>;

// The calls "tools.<name>(…)" of an exec script, in text order (unknown tools skipped).
std::vector<ExecScriptCall> normalize_codex_exec_call(std::string_view script);
// The inside of a quoted script string with \" \' \\ \n \r \t undone.
std::string unescape_script_string(std::string_view s);

enum class PatchOpKind { kAdd, kDelete, kUpdate };
struct PatchFileOp {
  std::string path;
  PatchOpKind kind = PatchOpKind::kAdd;
  std::optional<std::string> move_to;  // update sections only
  std::string body;                    // body lines joined with "\n", plus a final "\n"
  bool operator==(const PatchFileOp&) const = default;
};
struct DiffHunk {
  std::string old_text;
  std::string new_text;
  bool operator==(const DiffHunk&) const = default;
};
std::vector<PatchFileOp> parse_apply_patch_text(std::string_view text);
std::vector<DiffHunk> parse_unified_diff_hunks(std::string_view diff);
// The content of an added file from its "+" lines; none when a line lacks the "+".
std::optional<std::string> split_text_lines(std::string_view body);

// (tool-use id, file-edit tool input): the unit of one file-edit card. Ids have the form
// "<call>:f<file index>:h<hunk index>".
using EditPair = std::pair<std::string, Json>;
void hunks_to_edit_inputs(const std::vector<DiffHunk>& hunks, std::string_view file_path,
                          std::string_view call_id, size_t file_index, std::vector<EditPair>& out);
std::vector<EditPair> fallback_file_edit(std::string_view call_id, size_t file_index,
                                         std::string_view path, std::string_view diff);
std::vector<EditPair> map_codex_file_change(std::string_view call_id, size_t file_index,
                                            std::string_view path, PatchOpKind kind,
                                            const std::optional<std::string>& move_to,
                                            std::string_view diff);
// Every file section of a patch text through map_codex_file_change, in order.
std::vector<EditPair> apply_patch_tool_calls(std::string_view base_id, std::string_view patch);
// One `tool_use` named "apply_patch" per pair, in order.
void edit_inputs_to_tool_uses(const std::vector<EditPair>& pairs, std::vector<DisplayEvent>& out);
// One `tool_result` per pair with the content "status: <status>"; the inputs are not used.
void edit_inputs_to_tool_results(const std::vector<EditPair>& pairs, std::string_view status,
                                 bool is_error, std::vector<DisplayEvent>& out);
// The `text` strings of the elements of a JSON array, in order.
std::vector<std::string> first_text_block(const Json& elements);
// True when the first "Exit code:" line of a tool output names an integer other than 0.
bool has_nonzero_exit_code(std::string_view output);

// How a shell command's tool card is decorated (file reads shown as reads, script
// runners named). The recognition of read commands belongs to the Codex driver, which
// installs its functions at start-up; until then commands are shown as they ran.
struct CodexShellHooks {
  std::function<void(std::string_view command, Json& input)> annotate_read_command;
  std::function<void(std::string_view command, Json& input)> annotate_script_runner;
  std::function<std::string(std::string_view command, std::string output)> normalize_read_output;
};
// Process-wide; meant for start-up, before histories are loaded.
void set_codex_shell_hooks(CodexShellHooks hooks);

// ---------------------------------------------------------------------------------------
// Codex rollout history: a thread's JSONL rollout files below the "sessions" folders.

// The relay gives Codex the home <data dir>/codex-relay-home when it runs through a model
// provider; set-up records its "sessions" folder here once. Empty path: not recorded.
void set_codex_relay_sessions_dir(fs::path dir);
std::optional<fs::path> codex_relay_sessions_dir();

// The Codex home's "sessions" (when the home can be determined), then the relay's.
std::vector<fs::path> codex_sessions_dir();
// Appends every "*.jsonl" file at any depth below `dir` (unsorted). Symbolic links to
// folders are not descended, so a link loop cannot trap the walk.
void walk_jsonl_files(const fs::path& dir, std::vector<fs::path>& out);
// The thread's rollout files (file name contains the id), stably sorted by file name.
// An empty id names no thread and finds nothing.
std::vector<fs::path> list_codex_rollout_files(std::string_view thread_id);
std::vector<fs::path> list_codex_rollout_files_in(const std::vector<fs::path>& dirs,
                                                  std::string_view thread_id);

// The lines of a thread's rollout files, in file order. A thread can run to gigabytes:
// the lines of a file are indexed where they lie and read from it again when looked at,
// so only the history made of them is held; text handed in whole is kept as it is. Lines
// are trimmed and empty ones dropped; a line that is not JSON stays here and is skipped
// by the readers, which is what a reader of parsed records would see.
class CodexRolloutLines {
 public:
  CodexRolloutLines();
  CodexRolloutLines(CodexRolloutLines&&) noexcept;
  CodexRolloutLines& operator=(CodexRolloutLines&&) noexcept;
  ~CodexRolloutLines();

  void add_file(std::string_view text);
  // Appends the file's lines; false (nothing added) when it cannot be read.
  bool add_file_at(const fs::path& path);
  // Keeps the first `n` lines only.
  void truncate(size_t n);
  // Appends every line of `other`, which is left empty.
  void append(CodexRolloutLines&& other);
  size_t size() const { return spans_.size(); }
  // The line's text, valid until the next look-up. A line that can no longer be read
  // from its file reads as empty.
  std::string_view operator[](size_t i) const;

 private:
  struct Span {
    size_t source;  // kHeld, or an index into files_
    uint64_t offset;
    size_t length;
  };
  static constexpr size_t kHeld = static_cast<size_t>(-1);
  std::string text_;
  std::vector<std::unique_ptr<LineFile>> files_;
  std::vector<Span> spans_;
  // The readers look at a file's lines mostly in order: a block read around the last one
  // serves the next ones too.
  mutable size_t window_source_ = kHeld;
  mutable uint64_t window_offset_ = 0;
  mutable size_t window_size_ = 0;
  mutable size_t window_cap_ = 0;
  mutable std::unique_ptr<char[]> window_;
};

CodexRolloutLines read_codex_rollout_lines(std::string_view thread_id);
CodexRolloutLines read_codex_rollout_files(const std::vector<fs::path>& files);
// How a reader takes the turns a rollout never ended. In a thread read from elsewhere such a
// turn may still run, and stays as written. In a task's own thread it was cut short by a
// stop, or by the program's exit, which ends the task's server: one that left a call
// unanswered reads as interrupted, as its cards read live, but for the last turn while the
// task's server runs one.
enum class CodexUnendedTurns : uint8_t { kAsWritten, kInterrupted, kInterruptedButLast };
std::vector<HistoryEntry> parse_codex_rollout(
    const CodexRolloutLines& records, CodexUnendedTurns unended = CodexUnendedTurns::kAsWritten);
std::optional<Usage> codex_rollout_token_usage(const CodexRolloutLines& records);
std::vector<HistoryEntry> load_codex_rollout_history(
    std::string_view thread_id, CodexUnendedTurns unended = CodexUnendedTurns::kAsWritten);
std::optional<Usage> codex_rollout_last_usage(std::string_view thread_id);
// Appends every "rollout-*.jsonl" regular file at any depth below `dir`, in listing order;
// links are not followed.
void collect_rollout_files(const fs::path& dir, std::vector<fs::path>& out);
// What the user asked, when one rollout line records a user message: a `user_message`
// event's text, or a user `response_item`'s text parts (one per line) unless the item is
// context the CLI put there itself (0.177.3 records its prompts only this way). None for
// any other line.
std::optional<std::string> rollout_user_prompt(std::string_view line);

}  // namespace tw::session
