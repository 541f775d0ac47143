// The palette's state and its watcher, with the families' palettes, which live in their rooms.
#include "agent_config/palette/palette.h"
#include "app/families.h"
#include "app/setup.h"

namespace tw::app {

void install_palette(dispatch::App& app, const std::vector<driver::FamilyDescription>& families) {
  auto state = std::make_shared<palette::PaletteState>();
  // A family without its source keeps no entry and answers nothing.
  for (const auto& f : families) {
    if (!f.palette) continue;
    if (auto source = f.palette(app)) state->sources.families[f.kind] = std::move(source);
  }
  app.manage(state);
  // The window's palette follows the primary family's configuration tree.
  palette::start_commands_watcher(app.events(), state, primary_description(families).kind);
  for (const auto& f : families)
    if (f.palette_installed) f.palette_installed(app, state);
}

}  // namespace tw::app
