// The palette service behind list_commands and refresh_commands: the deny filter, the
// families' registered palettes, the shared PaletteState and the palette a request answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/palette/builtins.h"
#include "agent_config/palette/entry.h"
#include "agent_config/palette/family.h"
#include "base/core/asio_fwd.h"
#include "store/enums.h"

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

// The families' palettes, registered by the application: a CLI without one has an empty
// palette.
struct PaletteSources {
  std::function<std::optional<fs::path>()> home_dir;
  std::map<store::CliKind, std::shared_ptr<const FamilyPalette>> families;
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

  PaletteSources sources;
  // The family whose palette the watcher re-sends; set when the watcher starts.
  std::optional<store::CliKind> watched_family;
};

// The family's rows for a folder (blocking; no watcher or target change). Throws what the
// family's source throws; an unregistered family has none.
std::vector<PaletteEntry> collect_palette_commands(const PaletteSources& sources, const std::optional<fs::path>& root,
                                                   store::CliKind family);
// The user's home as the palette sees it.
std::optional<fs::path> palette_home(const PaletteSources& sources);

struct PaletteRequest {
  std::optional<std::string> workspace_folder;  // the workspace's folder, looked up by id
  std::optional<std::string> worktree_path;
  store::CliKind cli{};
  std::optional<int64_t> task_id;
  bool refresh = false;  // refresh_commands: a cached answer is not used
};
// The body of both commands once the workspace folder is known. `blocking` runs the scans.
Awaitable<std::vector<PaletteEntry>> palette_commands(PaletteState& state, PaletteRequest request,
                                                      boost::asio::any_io_executor blocking);

}  // namespace tw::palette
