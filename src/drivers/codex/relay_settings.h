// The relay's upstream limits as the user set them.
#pragma once

#include <string_view>

#include "drivers/codex/relay.h"
#include "store/connection.h"

namespace tw::codex {

// Settings (whole seconds) that override the relay's upstream limits.
inline constexpr std::string_view kRelayConnectTimeoutSetting = "codex_relay_connect_timeout_secs";
inline constexpr std::string_view kRelaySilenceTimeoutSetting = "codex_relay_silence_timeout_secs";

// The options with the limit settings applied: whole seconds from 1 to 86400; any other
// value keeps the option as given.
RelayOptions relay_options_from_settings(store::Conn& c, RelayOptions options = {});
// The same read under the store's lock; an unreadable store keeps the defaults.
RelayOptions relay_options_from_store(const store::StoreHandle& store);

}  // namespace tw::codex
