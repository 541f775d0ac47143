// The palette watcher: command-file changes under ~/.claude and the current project's
// command folders, debounced, answered with one Claude Code rescan and "commands/changed".
#include <algorithm>

#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "platform/platform.h"

namespace tw::palette {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The only top-level folders of ~/.claude whose files the palette reads; "plugins" holds
// its records directly and the installed plugins' files under "cache".
constexpr std::string_view kScannedTop[] = {"commands", "skills", "workflows", "plugins"};

}  // namespace

bool is_command_file_change(const platform::FsEvent& e) {
  using Kind = platform::FsEvent::Kind;
  if (e.kind != Kind::kCreate && e.kind != Kind::kModify && e.kind != Kind::kRemove) return false;
  const fs::path p(e.path);
  const std::string ext = p.extension().string();
  if (ext.empty() || !is_valid_utf8(ext)) return false;
  if (iequals(ext, ".md")) return true;
  if (!iequals(ext, ".js")) return false;
  for (const auto& part : p.parent_path()) {
    if (iequals(part.string(), "workflows")) return true;
  }
  return false;
}

bool palette_watch_skips(const fs::path& claude_dir, const fs::path& folder) {
  const fs::path parent = folder.parent_path();
  const std::string name = folder.filename().string();
  if (parent == claude_dir) {
    // "workflows" in any letter case holds scripts whose changes count (the event filter
    // ignores case there), so it is matched the same way.
    if (iequals(name, "workflows")) return false;
    return std::find(std::begin(kScannedTop), std::end(kScannedTop), name) == std::end(kScannedTop);
  }
  // Marketplace clones and other plugin folders are never read; installed plugins live
  // in "cache".
  if (parent == claude_dir / "plugins") return name != "cache";
  return false;
}

PaletteWatcher::PaletteWatcher(std::optional<fs::path> claude_dir, std::function<void()> on_change,
                               std::shared_ptr<platform::DebounceClock> clock, std::chrono::milliseconds quiet)
    : debouncer_(quiet, std::move(on_change), std::move(clock)) {
  std::error_code ec;
  if (!claude_dir || !fs::is_directory(*claude_dir, ec)) return;
  try {
    const fs::path dir = *claude_dir;
    home_ = std::make_unique<platform::FsWatcher>(
        dir, [this](const platform::FsEvent& e) { on_event(e); },
        [dir](const fs::path& folder) { return palette_watch_skips(dir, folder); });
  } catch (const std::exception& e) {
    log_line("[commands_palette]", std::string("watch ~/.claude failed: ") + e.what());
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
  for (const char* name : {"commands", "workflows", "skills"}) {
    const fs::path folder = *root / ".claude" / name;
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
  std::optional<fs::path> root;
  {
    std::lock_guard lock(state.target_mu);
    root = state.target;
  }
  {
    std::lock_guard lock(state.names_mu);
    state.names.reset();
  }
  const std::string commands = palette_entries_json_text(
      collect_palette_commands(state.sources, root, std::nullopt, store::CliKind::kClaude));
  try {
    events.emit_text("commands/changed", R"({"cli":"claude","commands":)" + commands + "}");
  } catch (const std::exception& e) {
    log_line("[commands_palette]", std::string("emit commands/changed failed: ") + e.what());
  }
}

void start_commands_watcher(EventSink& events, const std::shared_ptr<PaletteState>& state,
                            std::shared_ptr<platform::DebounceClock> clock) {
  std::optional<fs::path> home = state->sources.home_dir ? state->sources.home_dir() : platform::home_dir();
  std::optional<fs::path> claude_dir;
  if (home) claude_dir = *home / ".claude";
  std::weak_ptr<PaletteState> weak = state;
  auto watcher = std::make_unique<PaletteWatcher>(
      claude_dir,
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
