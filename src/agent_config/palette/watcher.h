// The palette watcher: re-sends the watched family's palette after a burst of command-file
// changes in its configuration folder of the home or the current project's command folders.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_config/palette/service.h"
#include "base/core/events.h"
#include "platform/fs_watch.h"

namespace tw::palette {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kCommandsWatchQuiet{300};

// Equal but for the letter case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);
// Whether a file event can change a palette: a markdown file (any case of "md"), or a
// ".js" file below a folder named "workflows" (any case).
bool is_command_file_change(const platform::FsEvent& e);

// Watches the layout's home folder and the current project's command folders; one
// `on_change` call per burst of command-file changes, quiet after the last one.
class PaletteWatcher {
 public:
  // The layout's home folder is watched when it is an existing folder; the folders its
  // `skips` names get no watch.
  PaletteWatcher(PaletteWatchLayout layout, std::function<void()> on_change,
                 std::shared_ptr<platform::DebounceClock> clock = platform::steady_debounce_clock(),
                 std::chrono::milliseconds quiet = kCommandsWatchQuiet);
  ~PaletteWatcher();
  PaletteWatcher(const PaletteWatcher&) = delete;
  PaletteWatcher& operator=(const PaletteWatcher&) = delete;

  // Drops the project watch, then watches the root's layout folders that exist (none: no
  // project watch).
  void watch_project_commands(const std::optional<fs::path>& root);
  bool watches_home() const;
  std::vector<fs::path> project_folders() const;
  std::size_t watched_folders() const;

 private:
  void on_event(const platform::FsEvent& e);

  // Declared first so it goes last: the file-system watchers poke it until they end.
  platform::Debouncer debouncer_;
  const std::vector<fs::path> project_layout_;
  std::unique_ptr<platform::FsWatcher> home_;
  mutable std::mutex project_mu_;
  std::optional<fs::path> project_root_;
  std::vector<std::unique_ptr<platform::FsWatcher>> project_;
};

// The rescan: clears the names cache, reads the watched family's palette of the last
// palette request's root and emits "commands/changed" {cli, commands}.
void emit_commands_changed(EventSink& events, PaletteState& state);
// Creates the watcher of `family`'s layout (home from state.sources.home_dir) and stores it
// in the state; a family without a layout gets a watcher of nothing.
void start_commands_watcher(EventSink& events, const std::shared_ptr<PaletteState>& state, store::CliKind family,
                            std::shared_ptr<platform::DebounceClock> clock = platform::steady_debounce_clock());

}  // namespace tw::palette
