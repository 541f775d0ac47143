// Claude Code's and Qoder's palette as the palette service asks for it.
#include "drivers/claude/palette_family.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include "drivers/claude/palette_scan.h"

namespace tw::claude {

namespace {

using palette::ClaudeFamily;
using palette::PaletteEntry;

// The only top-level folders of ~/.claude whose files the palette reads; "plugins" holds
// its records directly and the installed plugins' files under "cache".
constexpr std::string_view kScannedTop[] = {"commands", "skills", "workflows", "plugins"};

class Palette final : public palette::FamilyPalette {
 public:
  explicit Palette(ClaudeFamily family) : family_(family) {}
  bool follows_project() const override { return true; }
  std::vector<PaletteEntry> commands(const palette::PaletteQuery& q) const override {
    auto entries = scan_palette(q.root, family_, q.home);
    return palette::read_denied_entries(
        std::move(entries), q.root, palette::read_palette_settings(q.root, family_, "settings.local.json"),
        q.home ? palette::read_palette_settings(q.home, family_, "settings.json") : palette::Json(nullptr));
  }
  std::optional<palette::PaletteWatchLayout> watch_layout(const std::optional<fs::path>& home) const override {
    return palette_watch_layout(family_, home);
  }

 private:
  ClaudeFamily family_;
};

}  // namespace

std::shared_ptr<const palette::FamilyPalette> make_palette(ClaudeFamily family) {
  return std::make_shared<Palette>(family);
}

bool palette_watch_skips(const fs::path& claude_dir, const fs::path& folder) {
  const fs::path parent = folder.parent_path();
  const std::string name = folder.filename().string();
  if (parent == claude_dir) {
    // "workflows" in any letter case holds scripts whose changes count (the event filter
    // ignores case there), so it is matched the same way.
    if (palette::ascii_iequals(name, "workflows")) return false;
    return std::find(std::begin(kScannedTop), std::end(kScannedTop), name) == std::end(kScannedTop);
  }
  // Marketplace clones and other plugin folders are never read; installed plugins live
  // in "cache".
  if (parent == claude_dir / "plugins") return name != "cache";
  return false;
}

palette::PaletteWatchLayout palette_watch_layout(ClaudeFamily family, const std::optional<fs::path>& home) {
  const fs::path folder(palette::family_folder(family));
  palette::PaletteWatchLayout layout;
  if (home) {
    const fs::path dir = *home / folder;
    layout.home_folder = dir;
    layout.skips = [dir](const fs::path& f) { return palette_watch_skips(dir, f); };
  }
  layout.home_label = "~/" + folder.string();
  for (const char* name : {"commands", "workflows", "skills"}) layout.project_folders.push_back(folder / name);
  return layout;
}

std::shared_ptr<const std::unordered_set<std::string>> cached_palette_commands(palette::PaletteState& state,
                                                                                const std::optional<fs::path>& path,
                                                                                ClaudeFamily family) {
  const palette::PaletteState::NamesKey key{path, family};
  {
    std::lock_guard lock(state.names_mu);
    if (state.names && state.names->first == key) return state.names->second;
  }
  auto names = std::make_shared<std::unordered_set<std::string>>();
  for (const auto& e : scan_palette(path, family, palette::palette_home(state.sources))) {
    names->insert(e.name);
  }
  std::lock_guard lock(state.names_mu);
  state.names.emplace(key, names);
  return names;
}

}  // namespace tw::claude
