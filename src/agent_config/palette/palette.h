// The slash-command palette: its items, the scanners that find them in the agent CLIs'
// configuration folders (commands, workflows, skills, plugins, built-in tables), the
// palette service behind list_commands/refresh_commands and the watcher that re-sends the
// Claude Code palette when a command file changes. Scanners keep no state and hand their
// results to the caller; PaletteState is the one shared state, owned by the application.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent_config/palette/skill_entry.h"
#include "base/core/events.h"
#include "platform/fs_watch.h"
#include "store/store.h"

namespace tw::dispatch {
class Dispatcher;
class App;
}  // namespace tw::dispatch

namespace tw::palette {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------
// Entries

// Where a skill lives; the skill lists and the palette both show it.
enum class SkillScope { kWorkspace, kUser, kPlugin };
std::string_view skill_scope_name(SkillScope scope);  // "workspace", "user", "plugin"

enum class PaletteSource { kUser, kProject, kPlugin, kSkill, kBuiltin };
enum class PaletteKind { kCommand, kSkill, kWorkflow };
std::string_view palette_source_name(PaletteSource s);  // lower-case names
std::string_view palette_kind_name(PaletteKind k);

// One slash-command palette item. `name` is what the user types after "/".
struct PaletteEntry {
  std::string id;
  std::string name;
  std::string description;
  PaletteSource source = PaletteSource::kUser;
  std::string origin_path;  // the defining file, "(builtin)" for built-in rows
  std::optional<std::string> plugin;
  std::optional<std::string> arg_hint;
  std::optional<PaletteKind> kind;
  std::optional<SkillScope> skill_scope;
  bool operator==(const PaletteEntry&) const = default;
};

// The JSON form: all nine keys in field order, absent optionals as null.
nlohmann::ordered_json palette_entry_json(const PaletteEntry& e);
// A JSON array of entries as JSON text (key order kept, invalid UTF-8 replaced).
std::string palette_entries_json_text(const std::vector<PaletteEntry>& entries);

// The description of a markdown file's front matter: the trimmed value of the first
// front-matter line that begins with "description:" (quotes kept), else empty.
std::string split_frontmatter(std::string_view text);

// "frontend/component.md" -> "frontend/component"; none for names that are empty, not
// ".md", hold control characters or an empty or ".." part.
std::optional<std::string> command_name_from_path(std::string_view rel);

// Appends the markdown commands found under `dir` (names relative to `root`). Symbolic
// links are never followed, so a link loop or a link out of the folder is not walked.
// Never fails: unreadable folders and files are logged and skipped.
void scan_command_dir(const fs::path& root, const fs::path& dir, PaletteSource source,
                      const std::optional<std::string>& plugin, std::vector<PaletteEntry>& out);

// ---------------------------------------------------------------------------------------
// Skills and OpenCode commands

// One folder of a skill search, each list sorted (names byte-wise, paths by component).
struct SkillFolderListing {
  std::vector<std::pair<std::string, fs::path>> skills;  // folder name, folder path
  std::vector<fs::path> subfolders;
  std::vector<fs::path> markdown_files;
};
// Symbolic links are skipped, so a scan never leaves the folder it was given; hidden,
// control-character and non-UTF-8 names and "node_modules" are skipped too.
std::optional<SkillFolderListing> read_skill_entry(const fs::path& dir, bool with_markdown,
                                                   std::error_code& ec);

// Appends the skill entry of one SKILL.md; a file that cannot be read is logged and skipped.
void read_skill_md(std::vector<PaletteEntry>& out, const fs::path& skill_md, std::string_view name,
                   const std::optional<std::string>& plugin, SkillScope scope);

// One entry per sub-folder holding a SKILL.md, one level deep or (recursive) down to
// nine levels. Never fails: unreadable folders and files are logged and skipped.
std::vector<PaletteEntry> scan_skill_dirs(const fs::path& dir, const std::optional<std::string>& plugin,
                                          SkillScope scope, bool recursive);

// Moves the entries whose name is not in `seen` to `out`, adding their names.
void merge_unseen_entries(std::vector<PaletteEntry> entries, std::vector<PaletteEntry>& out,
                          std::unordered_set<std::string>& seen);

// The workspace's .opencode/commands (source project), then <config home>/opencode/commands
// (source user); the first of a name wins.
std::vector<PaletteEntry> scan_opencode_commands(const fs::path& config_home,
                                                 const std::optional<fs::path>& workspace);

// ---------------------------------------------------------------------------------------
// Built-in rows, workflows, plugins and the Claude Code / Qoder scanner

enum class ClaudeFamily { kClaude, kQoder };
std::string_view family_folder(ClaudeFamily f);  // ".claude" or ".qoder"

PaletteEntry builtin_entry(std::string_view name, std::string_view description,
                           std::optional<std::string_view> hint, PaletteKind kind);
// The family's fixed table, in table order (22 rows for Qoder, 20 for Claude Code).
std::vector<PaletteEntry> builtin_slash_commands(ClaudeFamily f);

// The string value of `key` in a script object literal (first match; see the .cpp).
std::optional<std::string> meta_string_field(std::string_view text, std::string_view key);
struct WorkflowMeta {
  std::string name, description;
};
std::optional<WorkflowMeta> parse_workflow_meta(std::string_view text);
// The top-level ".js" workflows of one folder; `source` is kUser or kProject.
std::vector<PaletteEntry> scan_workflow_dir(const fs::path& dir, PaletteSource source);

// One entry per name: the higher source priority wins (project > user > plugin = skill >
// builtin); between equals the first in list order.
std::vector<PaletteEntry> dedupe_palette_entries(std::vector<PaletteEntry> entries);

// Plugins. A key is "<plugin folder>@<marketplace folder>".
std::set<std::string> read_enabled_plugins(const std::vector<fs::path>& settings_files);
std::optional<std::set<std::string>> read_installed_plugins_file(const fs::path& path);
std::optional<std::set<std::string>> read_installed_plugins(const fs::path& plugins_dir);
std::set<std::string> active_plugin_set(const std::optional<std::set<std::string>>& installed,
                                        const std::set<std::string>& enabled);
// Strict SemVer 2.0.0 text ("1.2.3-rc.1+b"): three numbers without leading zeros.
bool is_semver(std::string_view s);
// <0, 0, >0 by SemVer precedence, build metadata compared last as text.
int compare_semver(std::string_view a, std::string_view b);
// The sub-folder holding the highest version (SemVer names first, the rest in descending
// byte order); links are not taken.
std::optional<fs::path> first_sorted_subdir(const fs::path& folder);
std::string sanitize_skill_name(std::string_view s);
std::vector<PaletteEntry> scan_plugin_commands(const fs::path& cache,
                                               const std::optional<std::set<std::string>>& active);
std::vector<PaletteEntry> scan_plugin_skills(const fs::path& cache,
                                             const std::optional<std::set<std::string>>& active);

struct PaletteFolders {
  fs::path user_commands, user_skills, user_workflows, plugin_cache;  // empty without a home
  std::optional<std::set<std::string>> active_plugins;
};
std::vector<PaletteEntry> scan_palette_sections(const PaletteFolders& folders,
                                                const std::optional<fs::path>& project, ClaudeFamily family);
// The whole palette of the family for `project` (user folders under `home`; none skips
// them). Reads afresh on every call and never fails.
std::vector<PaletteEntry> scan_claude_palette(const std::optional<fs::path>& project, ClaudeFamily family,
                                              const std::optional<fs::path>& home);

// ---------------------------------------------------------------------------------------
// The palette service

// Drops the skills forbidden by "Skill(<name>)" in permissions.deny: the project's
// settings for skills inside `root`, the user's for the rest. Other entries always stay.
std::vector<PaletteEntry> read_denied_entries(std::vector<PaletteEntry> entries, const std::optional<fs::path>& root,
                                              const Json& project_settings, const Json& user_settings);
// <base>/<F>/<file> read as the deny filter reads settings: missing -> {}, unreadable or
// unparsable -> null, no base -> null.
Json read_palette_settings(const std::optional<fs::path>& base, ClaudeFamily family, std::string_view file);

// A skill of another family's list, made into an entry by one rule ("skill:<name>").
struct SkillRecord {
  std::string name, description, path;
  std::optional<std::string> plugin;
  SkillScope scope = SkillScope::kUser;
  bool enabled = true;
};
PaletteEntry skill_record_entry(const SkillRecord& r);

// A process-wide counter bumped by every change that can alter a cached command list
// (providers, hooks, MCP servers, agents, Pi settings); caches compare the value they saw.
uint64_t palette_generation();
void bump_palette_generation();

// The sources of families whose code lives in other rooms. The application fills the
// slots it has; an empty slot means that family's source is not built, and its palette
// then holds its built-in rows only (an empty list where it has none).
struct PaletteSources {
  std::function<std::optional<fs::path>()> home_dir;
  // Codex skills of a root; throws AppError when the Codex home cannot be found.
  std::function<std::vector<SkillRecord>(const std::optional<fs::path>& root)> codex_skills;
  // The application's own OpenCode configuration folder, and the skills OpenCode sees.
  std::function<std::optional<fs::path>()> opencode_config_dir;
  std::function<std::vector<SkillRecord>(const fs::path& config, const fs::path& home,
                                         const std::optional<fs::path>& root)>
      opencode_skills;
  // Kimi Code's palette for a project folder.
  std::function<std::vector<PaletteEntry>(const std::optional<fs::path>& root)> kimi_commands;
  std::function<std::vector<PaletteEntry>()> hermes_commands;
  std::function<std::vector<PaletteEntry>(const std::optional<fs::path>& root,
                                          const std::optional<std::string>& preset)>
      dsh_skills;
  // The task's dsh preset (none when the task cannot be loaded).
  std::function<std::optional<std::string>(int64_t task_id)> dsh_task_preset;
  // Pi: its built-in rows, the running task's get_commands answer (none without a live
  // process; throws on failure), the reading of such an answer, a probe process run in a
  // folder, and the configuration generation the cached answer depends on.
  std::function<std::vector<PaletteEntry>()> pi_builtins;
  std::function<boost::asio::awaitable<std::optional<Json>>(int64_t task_id)> pi_get_commands;
  std::function<std::vector<PaletteEntry>(const Json& data)> parse_pi_get_commands;
  std::function<boost::asio::awaitable<std::vector<PaletteEntry>>(fs::path workdir)> probe_pi_commands;
  std::function<uint64_t()> pi_config_generation;
};

struct PiPaletteCache {
  fs::path workdir;
  std::vector<PaletteEntry> entries;
  uint64_t generation = 0;
};

class PaletteWatcher;

// Shared by the palette commands, the watcher's rescans and the history readers. Each part
// has its own lock; the palette target's and the watcher slot's are never held together,
// and the watcher slot's is taken before the watcher's project lock.
struct PaletteState {
  PaletteState();
  ~PaletteState();

  std::mutex watcher_mu;
  std::unique_ptr<PaletteWatcher> watcher;

  struct NamesKey {
    std::optional<fs::path> path;
    ClaudeFamily family = ClaudeFamily::kClaude;
    bool operator==(const NamesKey&) const = default;
  };
  std::mutex names_mu;
  std::optional<std::pair<NamesKey, std::shared_ptr<const std::unordered_set<std::string>>>> names;

  std::mutex target_mu;
  std::optional<fs::path> target;

  // Pi lookups run one at a time: a one-slot channel used as an asynchronous mutex
  // (sending takes it, receiving releases it); created on first use with the caller's
  // executor.
  std::mutex pi_lock_mu;
  std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> pi_lock;
  std::optional<PiPaletteCache> pi_cache;  // guarded by pi_lock

  PaletteSources sources;
};

// The family palette for every family but Pi (Pi: its built-in rows). Throws what the
// Codex source throws; every other family's failure only shortens the list.
std::vector<PaletteEntry> collect_palette_commands(const PaletteSources& sources, const std::optional<fs::path>& root,
                                                   const std::optional<fs::path>& opencode_config,
                                                   store::CliKind family);

// The command names of a folder's Claude Code or Qoder palette (no deny filter), cached
// for one (folder, family) at a time.
std::shared_ptr<const std::unordered_set<std::string>> cached_palette_commands(PaletteState& state,
                                                                                const std::optional<fs::path>& path,
                                                                                ClaudeFamily family);

struct PaletteRequest {
  std::optional<std::string> workspace_folder;  // the workspace's folder, looked up by id
  std::optional<std::string> worktree_path;
  store::CliKind cli = store::CliKind::kClaude;
  std::optional<int64_t> task_id;
  bool refresh = false;  // refresh_commands: the Pi cache is not used
};
// The body of both commands once the workspace folder is known. `blocking` runs the scans.
boost::asio::awaitable<std::vector<PaletteEntry>> palette_commands(PaletteState& state, PaletteRequest request,
                                                                   boost::asio::any_io_executor blocking);

// ---------------------------------------------------------------------------------------
// The palette watcher

inline constexpr std::chrono::milliseconds kCommandsWatchQuiet{300};

// Whether a file event can change a palette: a markdown file (any case of "md"), or a
// ".js" file below a folder named "workflows" (any case).
bool is_command_file_change(const platform::FsEvent& e);
// Folders of the home's ".claude" tree that hold no command file (session transcripts,
// caches); they get no inotify watch, which keeps the watch count near the number of
// configuration folders instead of one per transcript folder.
bool palette_watch_skips(const fs::path& claude_dir, const fs::path& folder);

// Watches the home's ".claude" folder and the current project's command folders; one
// `on_change` call per burst of command-file changes, quiet after the last one.
class PaletteWatcher {
 public:
  // `claude_dir` (usually ~/.claude) is watched when it is an existing folder.
  PaletteWatcher(std::optional<fs::path> claude_dir, std::function<void()> on_change,
                 std::shared_ptr<platform::DebounceClock> clock = platform::steady_debounce_clock(),
                 std::chrono::milliseconds quiet = kCommandsWatchQuiet);
  ~PaletteWatcher();
  PaletteWatcher(const PaletteWatcher&) = delete;
  PaletteWatcher& operator=(const PaletteWatcher&) = delete;

  // Drops the project watch, then watches the root's .claude/{commands,workflows,skills}
  // that exist (none: no project watch).
  void watch_project_commands(const std::optional<fs::path>& root);
  bool watches_home() const;
  std::vector<fs::path> project_folders() const;
  std::size_t watched_folders() const;

 private:
  void on_event(const platform::FsEvent& e);

  // Declared first so it goes last: the file-system watchers poke it until they end.
  platform::Debouncer debouncer_;
  std::unique_ptr<platform::FsWatcher> home_;
  mutable std::mutex project_mu_;
  std::optional<fs::path> project_root_;
  std::vector<std::unique_ptr<platform::FsWatcher>> project_;
};

// The rescan: clears the names cache, scans the Claude Code palette of the last palette
// request's root, applies the deny filter and emits "commands/changed" {cli, commands}.
void emit_commands_changed(EventSink& events, PaletteState& state);
// Creates the watcher (home from state.sources.home_dir) and stores it in the state.
void start_commands_watcher(EventSink& events, const std::shared_ptr<PaletteState>& state,
                            std::shared_ptr<platform::DebounceClock> clock = platform::steady_debounce_clock());

// list_commands and refresh_commands; they need PaletteState and state::AppState.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::palette
