// The Pi driver: runs Pi tasks as one long-lived `pi --mode rpc` process per task, with
// the managed bridge extension loaded. Pure pieces (line framing, output classification,
// the handshake check, automatic answers) are free functions; the live processes belong
// to one PiDriver, which the application keeps for its whole life. The room's header: it
// brings the concept headers below and holds the thinking levels, the bridge extension
// and the set-up.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "drivers/pi/agent.h"
#include "drivers/pi/driver.h"
#include "drivers/pi/image_block.h"
#include "drivers/pi/mapping.h"
#include "drivers/pi/provider.h"
#include "drivers/pi/session_file.h"
#include "drivers/pi/wire.h"
#include "store/enums.h"

namespace tw::pi {

// ---------------------------------------------------------------------------------------
// Thinking levels

// The full list, in Pi's order.
std::vector<store::PiThinkingLevel> all_pi_thinking_levels();
// The data of a get_available_thinking_levels reply; AppError::invalid "Pi thinking levels
// 响应缺少 levels" or "Pi thinking levels 响应无效: {reading error}".
std::vector<store::PiThinkingLevel> parse_pi_thinking_levels(const Json& data);
// The levels Pi offers for the "model" of a get_state reply, worked out as Pi does it (a
// Pi without get_available_thinking_levels, such as 0.73.1): no model, Pi's own five; a
// model without "reasoning", only "off"; else "off" to "high" less those its
// "thinkingLevelMap" maps to null, with "xhigh" only when the map names it.
std::vector<store::PiThinkingLevel> pi_model_thinking_levels(const Json& model);
class PiDriver;
// What the task's live process offers: Pi's answer, or for a Pi that does not know the
// command, the levels of the model it runs. Without a process, the full list.
Awaitable<std::vector<store::PiThinkingLevel>> pi_live_thinking_levels(PiDriver& driver,
                                                                       int64_t task_id);

// Registers pi_thinking_levels.
void register_commands(dispatch::Dispatcher& d);

// ---------------------------------------------------------------------------------------
// The bridge extension

// The bridge's source text as carried in the program.
std::string_view pi_bridge_source();
// Writes the bridge to <data_dir>/managed/pi/tarnwheel-pi-bridge.ts unless the same bytes
// are already there; returns its path. AppError::io with the failing step's text.
std::filesystem::path deploy_pi_managed_bridge(const std::filesystem::path& data_dir);

// ---------------------------------------------------------------------------------------
// A turn's prompt

// Every part is text, blank or "/compact" after trimming, and one is "/compact".
bool parts_are_compact_command(const std::vector<session::MessagePart>& parts);
// {type "image", data, mimeType} per image part, in order.
Json pi_prompt_images(const std::vector<session::MessagePart>& parts);

// ---------------------------------------------------------------------------------------
// Set-up

// Registers the Pi agent with the driver registry and starts the Pi driver (managed as
// PiDriver) unless one is there. Call after AppState and the task event emitter are
// managed; without them only the agent is registered.
void install(dispatch::App& app);

}  // namespace tw::pi
