// The remote bridge: a paired companion device drives tasks through a relay server, every
// message sealed end to end. This header is the room's face: the manager (manager.h), the
// relay's frames (frames.h) and transport (transport.h), and the window's commands.
#pragma once

#include "dispatch/dispatcher.h"
#include "features/bridge/frames.h"
#include "features/bridge/manager.h"
#include "features/bridge/requests/dispatch.h"
#include "features/bridge/transport.h"

namespace tw::bridge {

// "online" or "offline", from the flag in AppState.
const char* bridge_status_text(bool online);

// The window's form of a paired device: deviceId, bindingId, name, addedAt, sendSeq,
// recvWatermark, in that order. Keys and revocation never leave the backend.
nlohmann::ordered_json paired_device_json(const store::PairedDevice& d);

// bridge_status, bridge_stop, bridge_get_relay, bridge_set_relay, bridge_list_devices,
// bridge_begin_pairing, bridge_unbind_device. Every command but bridge_status needs the
// BridgeManager as managed state.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::bridge
