// Pi's RPC output as the reader loop carries it out: each stdout line classified into
// display events, turn outcomes, replies, the bridge handshake and extension UI prompts.
// Pure functions that never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/json_box.h"
#include "drivers/pi/wire.h"

namespace tw::pi {

namespace in {
struct Display { DisplayEvent event; };
struct Settled {};
struct TurnFailed {};
// A model call failed (its message_end says stopReason "error"); Pi may still retry it.
struct ModelFailed { std::string message; };
// Pi waits and calls the model again: the failure so far does not end the turn.
struct Retrying { DisplayEvent note; };
// Pi stopped retrying: the turn ends as this error.
struct GaveUp { std::string message; };
struct Response {
  std::string id;
  bool success = false;
  json::Box data;     // success
  std::string error;  // failure
  std::string command;  // only on a failure without an id
};
struct BridgeHandshake { BridgeReport report; };
struct UiPrompt {
  std::string request_id;
  DisplayEvent event;
  bool is_question = false;
};
struct UiUnsupported {
  std::string request_id;
  std::string method;
};
}  // namespace in
using PiInbound = std::variant<in::Display, in::Settled, in::TurnFailed, in::ModelFailed, in::Retrying, in::GaveUp,
                               in::Response, in::BridgeHandshake, in::UiPrompt, in::UiUnsupported>;

// One parsed stdout line → what the reader carries out, in order. Never fails.
std::vector<PiInbound> map_pi_event(const Json& line);
std::vector<std::string> pi_text_blocks(const Json& blocks);
std::string pi_content_text(const Json* value);
std::optional<std::string> pi_request_id(const Json& line);
bool is_pi_backfill_notice(std::string_view message);
std::optional<Json> parse_pi_ask_payload(const Json& payload);
std::optional<Json> map_pi_ask_question(const Json& question);

}  // namespace tw::pi
