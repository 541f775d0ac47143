// Talking to `dsh web`: pure pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/json_box.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/providers.h"

namespace tw::dsh {

using Json = nlohmann::json;

// The port of the first "http://127.0.0.1:<digits>" in a line; none past 65535.
std::optional<uint16_t> parse_dsh_port(std::string_view line);
// "provider/model" split at the first "/"; none when either side would be empty.
std::optional<std::pair<std::string, std::string>> split_dsh_model(std::string_view model);

// "tw-1", "tw-2", ...: one counter for every call of the application.
std::string next_dsh_rpc_id();
Json client_request_frame(std::string_view rpc_id, std::string_view method, Json payload);
Json client_response_frame(std::string_view rpc_id, Json payload);

// A call's value, or the error text the caller reports.
struct DshReply {
  bool ok = false;
  json::Box value;
  std::string error;
  static DshReply success(Json v);
  static DshReply failure(std::string e);
};
DshReply read_server_response(const Json& body);

struct DshServerRequest {
  std::string rpc_id;
  std::string method;
  json::Box payload;
};
// None unless the text is a JSON object of type "server-request" with text ids.
std::optional<DshServerRequest> read_server_request(std::string_view text);

inline constexpr std::chrono::seconds kDshFirstReconnectDelay{2};
inline constexpr std::chrono::seconds kDshMaxReconnectDelay{30};
// 2, 4, 8, 16, 30, 30, ... seconds.
std::chrono::seconds next_dsh_reconnect_delay(std::chrono::seconds delay);

// The name dsh knows a TarnWheel provider by ("tw-deepseek"), and the credential name
// its API key is stored under ("TARNWHEEL_DEEPSEEK_API_KEY").
std::string dsh_provider_slug(std::string_view provider_id);
std::string dsh_api_key_env(std::string_view provider_id);
std::string dsh_trimmed_key(const store::ModelProvider& p);
// The provider as dsh's settings describe one; none when dsh cannot use it (disabled, no
// key, no models or no base URL).
std::optional<Json> dsh_provider_entry(const store::ModelProvider& p);
// The prompt's content items: texts and images, in order.
Json dsh_prompt_content(const std::vector<session::MessagePart>& parts);

}  // namespace tw::dsh
