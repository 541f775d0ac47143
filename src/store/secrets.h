// The secrets the store keeps sealed in their columns: provider API keys here, bot
// credentials in store/bots.h. Sealing itself is the Sealer's the connection was opened with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/connection.h"

namespace tw::store {

// Provider API keys: '' stays ''; a plain key left by an earlier version reads as it is;
// a sealed key that does not open here (another installation's) reads as ''.
std::string get_provider_api_key(Conn& c, std::string_view provider_id);
void set_provider_api_key(Conn& c, std::string_view provider_id, std::string_view key);

}  // namespace tw::store
