// The DeepSeek Harness sender, called by the send entry for dsh tasks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "session/session.h"

namespace tw::send {

// Starts one turn; returns once dsh accepted the prompt. A failure after the task was
// shown running ends it in error (note, result, status) before the error is returned,
// except the refusal of a second turn, which leaves the running turn alone.
boost::asio::awaitable<void> send_to_dsh(dispatch::App& app, state::AppState& st, int64_t task_id,
                                         const std::vector<session::MessagePart>& parts,
                                         std::optional<uint32_t> user_ordinal);

}  // namespace tw::send
