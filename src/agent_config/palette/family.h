// What the palette asks of one agent family: its rows for a folder, whether its requests
// move the watched project, and the configuration tree a watcher follows for it. Each
// family's room implements it; the application registers one per CLI in PaletteSources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/palette/entry.h"
#include "base/core/asio_fwd.h"

namespace tw::palette {

namespace fs = std::filesystem;

struct PaletteQuery {
  std::optional<fs::path> root;  // the project folder; none for a task without one
  std::optional<fs::path> home;  // the user's home; none when it cannot be found
  std::optional<int64_t> task_id;
  bool refresh = false;  // refresh_commands: a cached answer is not used
};

// The folders a palette watcher follows for a family.
struct PaletteWatchLayout {
  std::optional<fs::path> home_folder;  // watched whole when it is an existing folder
  std::string home_label;               // how the log names it
  // Folders below home_folder that get no watch (they hold no command file).
  std::function<bool(const fs::path& folder)> skips;
  // Folders of a project, relative to its root, watched when they exist.
  std::vector<fs::path> project_folders;
};

class FamilyPalette {
 public:
  virtual ~FamilyPalette() = default;
  // A request of this family makes its root the watched project and the rescan's root.
  virtual bool follows_project() const { return false; }
  // The family's rows, read afresh on the blocking pool. Throws what its source throws.
  virtual std::vector<PaletteEntry> commands(const PaletteQuery& q) const = 0;
  // A request's whole lookup, resumed on the caller's executor; the default reads
  // commands() on `blocking`.
  virtual Awaitable<std::vector<PaletteEntry>> lookup(PaletteQuery q,
                                                      boost::asio::any_io_executor blocking) const;
  // The tree a watcher follows to re-send this family's palette; none: it is not watched.
  virtual std::optional<PaletteWatchLayout> watch_layout(const std::optional<fs::path>& home) const;
};

}  // namespace tw::palette
