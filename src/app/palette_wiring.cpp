// The palette's state, its watcher, and the families' palettes, which live in their rooms.
#include "agent_config/palette/palette.h"
#include "app/setup.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/palette_family.h"
#include "drivers/codex/palette_family.h"
#include "drivers/dsh/palette_family.h"
#include "drivers/hermes/palette_family.h"
#include "drivers/kimi/palette_family.h"
#include "drivers/opencode/opencode.h"
#include "drivers/opencode/palette_family.h"
#include "store/connection.h"
#include "store/enums.h"

namespace tw::app {

namespace fs = std::filesystem;

namespace {

// Each family's palette; a family without its source keeps no entry and answers nothing.
void fill_sources(dispatch::App& app, palette::PaletteSources& s) {
  auto st = app.try_state<state::AppState>();
  std::optional<fs::path> data_dir;
  std::weak_ptr<store::StoreHandle> db;
  if (st) {
    data_dir = st->data_dir;
    db = st->db;
  }
  s.families[store::CliKind::kClaude] = claude::make_palette(palette::ClaudeFamily::kClaude);
  s.families[store::CliKind::kQoder] = claude::make_palette(palette::ClaudeFamily::kQoder);
  s.families[store::CliKind::kCodex] = codex::make_palette();
  s.families[store::CliKind::kOpencode] = opencode::make_palette(
      [data_dir]() -> std::optional<fs::path> {
        if (!data_dir || data_dir->empty()) return std::nullopt;
        return opencode::opencode_config_dir(*data_dir);
      },
      opencode::palette_skill_records);
  s.families[store::CliKind::kKimi] = kimi::make_palette();
  if (st) s.families[store::CliKind::kHermes] = hermes::make_palette(app, db);
  s.families[store::CliKind::kDsh] = presets::make_palette(presets::store_task_preset(db), presets::palette_skills);
}

}  // namespace

void install_palette(dispatch::App& app) {
  auto state = std::make_shared<palette::PaletteState>();
  fill_sources(app, state->sources);
  app.manage(state);
  // The window's palette follows Claude Code's configuration tree.
  palette::start_commands_watcher(app.events(), state, store::CliKind::kClaude);

  // A Hermes agent's advertisement refreshes the window's Hermes list with the whole palette.
  if (auto driver = app.try_state<acp::AcpDriver>()) {
    std::weak_ptr<palette::PaletteState> palette_state = state;
    driver->set_palette(store::CliKind::kHermes, [palette_state]() -> nlohmann::json {
      nlohmann::json out = nlohmann::json::array();
      auto s = palette_state.lock();
      if (!s) return out;
      for (const auto& e : palette::collect_palette_commands(s->sources, std::nullopt, store::CliKind::kHermes)) {
        out.push_back(nlohmann::json(palette::palette_entry_json(e)));
      }
      return out;
    });
  }

  // Reading a Claude Code or Qoder history recognises the commands of its folder.
  auto hooks = app.try_state<claude::ClaudeHooks>();
  if (!hooks) {
    hooks = std::make_shared<claude::ClaudeHooks>();
    app.manage(hooks);
  }
  std::weak_ptr<palette::PaletteState> weak = state;
  hooks->palette_commands = [weak](const std::string& cwd, bool qoder) -> session::CommandNames {
    auto s = weak.lock();
    if (!s) return {};
    std::optional<fs::path> folder;
    if (!cwd.empty()) folder = fs::path(cwd);
    return *claude::cached_palette_commands(*s, folder,
                                             qoder ? palette::ClaudeFamily::kQoder : palette::ClaudeFamily::kClaude);
  };
}

}  // namespace tw::app
