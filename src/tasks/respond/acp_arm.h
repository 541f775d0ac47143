// The ACP arm of the answers: Kimi Code and Hermes permission prompts. A request the agent
// no longer waits for is only closed in the window, never answered twice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"

namespace tw::respond {

// Every object whose text `request_id` equals the id leaves the list; other values stay.
void remove_pending_by_request_id(std::vector<nlohmann::json>& list, std::string_view request_id);

// The option given by the user when the agent offered it, else the one the behaviour picks.
boost::asio::awaitable<void> answer_acp_permission(dispatch::App& app, int64_t task_id, std::string request_id,
                                                   std::string behavior, std::optional<std::string> option_id);

}  // namespace tw::respond
