// The palette watcher: re-sends the Claude Code palette after a burst of command-file
// changes in the home's .claude folder or the current project's command folders.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent_config/palette/service.h"
#include "base/core/events.h"
#include "platform/fs_watch.h"

namespace tw::palette {

namespace fs = std::filesystem;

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

}  // namespace tw::palette
