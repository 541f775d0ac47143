// The router: what one line from an agent means for the driver (an event to show, a reply
// to a request of ours, a permission prompt, the end of a turn …), and the choice of the
// option that answers a permission prompt. Included through acp.h.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "drivers/acp/updates.h"

namespace tw::acp {

// The id of the turn's session/prompt; the send path sets it, the router clears it.
struct PromptIdCell {
  std::mutex mu;
  std::optional<uint64_t> id;
};

// `profile` must outlive the state.
struct AcpRouterState {
  AcpRouterState(std::shared_ptr<PromptIdCell> prompt, const AcpProfile& profile)
      : update(&profile), profile(&profile), prompt_request_id(std::move(prompt)) {}
  std::optional<session::Usage> last_prompt_usage;
  AcpUpdateState update;
  const AcpProfile* profile;
  std::shared_ptr<PromptIdCell> prompt_request_id;
};

using ReplyOutcome = std::variant<json::Box, std::string>;  // result, or an error text
namespace routed {
struct Event { DisplayEvent event; };
struct Reply { uint64_t id = 0; ReplyOutcome outcome; };
struct CommandsChanged {
  std::vector<json::Box> commands;
};
struct ConfigOptions {
  json::Box value;
};
struct UsageUpdate {
  json::Box update;
};
struct SessionId { std::string id; };
struct TurnEnded { std::string stop_reason; };
// call_id: the tool call asked about (`toolCall.toolCallId`), where the agent names it.
struct PermissionRequest {
  std::string title;
  json::Box input;
  uint64_t id = 0;
  std::optional<std::string> call_id;
};
struct NotImplemented { std::string message; uint64_t id = 0; };
struct BgStart { AcpBgStart start; };
}  // namespace routed
using AcpRouted = std::variant<routed::Event, routed::Reply, routed::CommandsChanged, routed::ConfigOptions,
                               routed::UsageUpdate, routed::SessionId, routed::TurnEnded, routed::PermissionRequest,
                               routed::NotImplemented, routed::BgStart>;

std::vector<AcpRouted> route_acp_message(AcpRouterState& state, std::string_view line);
// The usage a prompt result carries; none without usage, or all zero.
std::optional<session::Usage> acp_prompt_usage(const Json& result);

// ---------------------------------------------------------------------------------------
// Permission answers

// True when `options` is an array holding an object whose text `optionId` equals `id`.
bool acp_options_contain(const std::optional<Json>& options, std::string_view id);
// The option that stands for the user's behavior (only "allow" and "allow_always" allow).
// The option that answers `behavior` ("allow", "allow_always", anything else denies);
// none when the agent offered no such option, and the request is then cancelled.
std::optional<std::string> pick_acp_option(const std::optional<Json>& options, std::string_view behavior);
// The answer that grants nothing.
Json acp_cancelled_outcome();
// {"outcome":{"optionId":<option>,"outcome":"selected"}}
Json acp_selected_outcome(std::string_view option_id);
// The request id of an ACP prompt: digits, one leading "+" allowed, fits 64 bits.
std::optional<uint64_t> parse_acp_request_id(std::string_view text);

}  // namespace tw::acp
