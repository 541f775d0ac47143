// The palette service behind list_commands and refresh_commands: the deny filter, the
// sources of families built in other rooms, the shared PaletteState and the per-family
// palette a request answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/palette/builtins.h"
#include "agent_config/palette/entry.h"
#include "store/store.h"

namespace tw::palette {

namespace fs = std::filesystem;
using Json = nlohmann::json;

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

}  // namespace tw::palette
