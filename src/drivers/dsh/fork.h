// Forking a session at a user message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "drivers/dsh/wire.h"

namespace tw::dsh {

using Json = nlohmann::json;

inline constexpr int kDshHistoryPageSize = 50;
inline constexpr size_t kDshMaxHistoryPages = 40;

// The `seq` of user message `n` (from 0; kinds "user", "user-rpc" or none count, injected
// context does not) in events given oldest first; none when there are fewer, or when that
// message carries no usable `seq`.
std::optional<uint64_t> locate_dsh_user_message(const Json& events, uint64_t n);

// What a history page (newest first) says about going further back: the conversation's
// start is reached, continue before `before_seq`, or nothing older can be had (no `seq`,
// or a cursor that does not move).
struct DshHistoryStep {
  enum Kind { kStart, kContinue, kExhausted } kind;
  uint64_t before_seq = 0;
};
DshHistoryStep next_dsh_history_step(const Json& events, bool has_more, std::optional<uint64_t> cursor);

using DshRpcCall = std::function<Awaitable<DshReply>(std::string method, Json payload)>;
DshRpcCall instance_rpc(uint16_t port);
// The new session's id. Walks the history back to its start (at most 40 pages of 50),
// counts user messages from there, and forks at the one found.
Awaitable<std::string> dsh_fork_session(DshRpcCall rpc, std::string session_id, uint64_t n);

}  // namespace tw::dsh
