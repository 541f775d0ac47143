// The OpenCode one-shot: a throw-away session on the folder's pooled server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "dispatch/app.h"
#include "drivers/launch/launch.h"
#include "store/tasks.h"

namespace tw::opencode {

// The "text" strings of the list's entries whose "type" is "text", in order; and those
// texts joined with nothing between them.
std::vector<std::string> collect_text_blocks(const nlohmann::json& parts);
std::string join_text_blocks(const nlohmann::json& parts);
// The OpenCode message body: "model" only when a provider and model pair is known.
nlohmann::json opencode_oneshot_body(const std::optional<send::ModelSelection>& pair, std::string_view prompt);
// A throw-away session on the folder's pooled server, deleted whatever the message gave.
// The session denies every permission (nobody is there to answer one), and an answer
// that has not come within `limit` aborts it and fails with the one-shots' time-out.
boost::asio::awaitable<std::string> run_opencode_oneshot(dispatch::App& app, std::optional<store::Task> task,
                                                         std::string folder, std::string prompt,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(120));
// The rules the one-shot's session is created with: every permission denied.
nlohmann::json opencode_oneshot_permission_rules();

}  // namespace tw::opencode
