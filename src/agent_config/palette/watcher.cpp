// The palette watcher: command-file changes under the watched family's home folder and the
// current project's command folders, debounced, answered with one rescan and
// "commands/changed".
#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "platform/folders.h"

namespace tw::palette {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_command_file_change(const platform::FsEvent& e) {
  using Kind = platform::FsEvent::Kind;
  if (e.kind != Kind::kCreate && e.kind != Kind::kModify && e.kind != Kind::kRemove) return false;
  const fs::path p(e.path);
  const std::string ext = p.extension().string();
  if (ext.empty() || !is_valid_utf8(ext)) return false;
  if (ascii_iequals(ext, ".md")) return true;
  if (!ascii_iequals(ext, ".js")) return false;
  for (const auto& part : p.parent_path()) {
    if (ascii_iequals(part.string(), "workflows")) return true;
  }
  return false;
}

PaletteWatcher::PaletteWatcher(PaletteWatchLayout layout, std::function<void()> on_change,
                               std::shared_ptr<platform::DebounceClock> clock, std::chrono::milliseconds quiet)
    : debouncer_(quiet, std::move(on_change), std::move(clock)), project_layout_(std::move(layout.project_folders)) {
  std::error_code ec;
  if (!layout.home_folder || !fs::is_directory(*layout.home_folder, ec)) return;
  try {
    auto skips = std::move(layout.skips);
    home_ = std::make_unique<platform::FsWatcher>(
        *layout.home_folder, [this](const platform::FsEvent& e) { on_event(e); },
        [skips](const fs::path& folder) { return skips && skips(folder); });
  } catch (const std::exception& e) {
    log_line("[commands_palette]", "watch " + layout.home_label + " failed: " + e.what());
  }
}

PaletteWatcher::~PaletteWatcher() {
  std::lock_guard lock(project_mu_);
  project_.clear();
  home_.reset();
}

void PaletteWatcher::on_event(const platform::FsEvent& e) {
  // An overflow lost events of unknown paths; command files may be among them.
  if (e.kind == platform::FsEvent::Kind::kOverflow || is_command_file_change(e)) debouncer_.poke();
}

void PaletteWatcher::watch_project_commands(const std::optional<fs::path>& root) {
  std::lock_guard lock(project_mu_);
  project_.clear();
  project_root_.reset();
  if (!root) return;
  for (const auto& name : project_layout_) {
    const fs::path folder = *root / name;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    try {
      project_.push_back(
          std::make_unique<platform::FsWatcher>(folder, [this](const platform::FsEvent& e) { on_event(e); }));
    } catch (const std::exception& e) {
      log_line("[commands_palette]", "watch project " + folder.string() + " failed: " + e.what());
    }
  }
  project_root_ = root;
}

bool PaletteWatcher::watches_home() const { return home_ != nullptr; }

std::vector<fs::path> PaletteWatcher::project_folders() const {
  std::lock_guard lock(project_mu_);
  std::vector<fs::path> out;
  for (const auto& w : project_) out.push_back(w->root());
  return out;
}

std::size_t PaletteWatcher::watched_folders() const {
  std::lock_guard lock(project_mu_);
  std::size_t n = home_ ? home_->watched_folders() : 0;
  for (const auto& w : project_) n += w->watched_folders();
  return n;
}

void emit_commands_changed(EventSink& events, PaletteState& state) {
  if (!state.watched_family) return;
  std::optional<fs::path> root;
  {
    std::lock_guard lock(state.target_mu);
    root = state.target;
  }
  {
    std::lock_guard lock(state.names_mu);
    state.names.reset();
  }
  const std::string commands =
      palette_entries_json_text(collect_palette_commands(state.sources, root, *state.watched_family));
  try {
    events.emit_text("commands/changed", R"({"cli":)" + Json(store::to_wire(*state.watched_family)).dump() +
                                             R"(,"commands":)" + commands + "}");
  } catch (const std::exception& e) {
    log_line("[commands_palette]", std::string("emit commands/changed failed: ") + e.what());
  }
}

void start_commands_watcher(EventSink& events, const std::shared_ptr<PaletteState>& state, store::CliKind family,
                            std::shared_ptr<platform::DebounceClock> clock) {
  PaletteWatchLayout layout;
  if (auto it = state->sources.families.find(family); it != state->sources.families.end() && it->second) {
    layout = it->second->watch_layout(palette_home(state->sources)).value_or(PaletteWatchLayout{});
  }
  state->watched_family = family;
  std::weak_ptr<PaletteState> weak = state;
  auto watcher = std::make_unique<PaletteWatcher>(
      std::move(layout),
      [&events, weak] {
        if (auto s = weak.lock()) emit_commands_changed(events, *s);
      },
      std::move(clock));
  std::unique_ptr<PaletteWatcher> old;
  std::lock_guard lock(state->watcher_mu);
  old = std::move(state->watcher);
  state->watcher = std::move(watcher);
}

}  // namespace tw::palette
