// The secrets the store keeps sealed in their columns: bot credentials and provider API
// keys. Sealing itself is the Sealer's the connection was opened with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/connection.h"

namespace tw::store {

// Bot credentials (the `credentials` JSON of a `bots` row), sealed in the column.
std::optional<std::string> get_bot_credentials(Conn& c, std::string_view bot_id);
void set_bot_credentials(Conn& c, std::string_view bot_id, const std::optional<std::string>& json);
// The one conversion of the older bot columns: fills sealed `credentials` from
// `bot_token`/`base_url`/`ilink_*` and clears the clear-text `bot_token`.
void migrate_bot_credentials_json(Conn& c);
// Provider API keys: '' stays ''; a plain key left by an earlier version reads as it is;
// a sealed key that does not open here (another installation's) reads as ''.
std::string get_provider_api_key(Conn& c, std::string_view provider_id);
void set_provider_api_key(Conn& c, std::string_view provider_id, std::string_view key);

}  // namespace tw::store
