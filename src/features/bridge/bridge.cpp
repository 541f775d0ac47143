#include "features/bridge/bridge.h"

#include "dispatch/state.h"

namespace tw::bridge {

const char* bridge_status_text(bool online) { return online ? "online" : "offline"; }

void register_commands(dispatch::Dispatcher& d) {
  d.on_sync("bridge_status", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("app");
    return [st] { return nlohmann::json(bridge_status_text(st->bridge_online.load())); };
  });
}

}  // namespace tw::bridge
