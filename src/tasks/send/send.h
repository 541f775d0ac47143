// The send entry: `send_message` and its internal twin `send_message_inner` (scheduler,
// board, bots, bridge, group chats) and the `task/status` emitter every sender uses. The
// pure launch helpers that pick a turn's provider, model and proxy come with
// drivers/launch/launch.h. Everything returned is owned by the caller; the only long-lived
// objects are the ones install() manages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/asio_fwd.h"
#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "drivers/launch/launch.h"
#include "session/segments.h"

namespace tw::send {

// ---------------------------------------------------------------------------------------
// Send entry

// What other subsystems lend the send entry, managed as state (install() registers a
// default). An empty member means the subsystem is not there.
struct SendHooks {
  // The terminal (TUI) mode holds the task: the send refuses. Empty: never held.
  std::function<bool(int64_t task_id)> tui_holds_task;
};

inline constexpr std::string_view kTuiHoldsText =
    "该任务正由终端模式持有:请先返回终端结束会话,或等待其空闲后自动结束";

// The send body. Fails with the AppError the window shows. Whatever step fails, the task
// is never left stored (or shown) running without a live turn.
Awaitable<void> send_message_inner(dispatch::App& app, state::AppState& st, int64_t task_id,
                                   const std::vector<session::MessagePart>& parts,
                                   const std::vector<session::DisplaySegment>& segments,
                                   std::optional<uint32_t> user_ordinal);

// Registers `send_message`.
void register_commands(dispatch::Dispatcher& d);

// Creates, once, what the send and respond paths need at run time: the per-task event
// emitter (session::TaskEventEmitter) and the default SendHooks; each family's install()
// registers its driver. Call after AppState is managed; objects already managed are kept.
void install(dispatch::App& app);

}  // namespace tw::send
