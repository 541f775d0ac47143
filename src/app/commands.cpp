#include "app/app.h"
#include "open_with/open_with.h"

namespace tw::app {

void register_all_commands(dispatch::Dispatcher& d) {
  // Voice mode has no speech engine in this system: always unavailable.
  d.on_sync("voice_available", [](dispatch::Args&) -> dispatch::SyncBody {
    return [] { return nlohmann::json(false); };
  });
  open_with::register_commands(d);
}

}  // namespace tw::app
