// Hermes's palette as the palette service asks for it: its built-ins, what its running
// tasks advertised, and its skills.
#pragma once

#include <memory>

#include "agent_config/palette/family.h"
#include "store/connection.h"

namespace tw::dispatch {
class App;
}  // namespace tw::dispatch

namespace tw::hermes {

// The advertisements come from the application's ACP driver; `db` tells Hermes tasks
// from the others.
std::shared_ptr<const palette::FamilyPalette> make_palette(dispatch::App& app, std::weak_ptr<store::StoreHandle> db);

}  // namespace tw::hermes
