// The code checkpoint a send takes of the working folder before the agent changes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/core/asio_fwd.h"

namespace tw::dispatch {
class App;
}
namespace tw::store {
class StoreHandle;
}

namespace tw::agent_io {

// Takes the checkpoint of user message `ordinal` while the code_checkpoints_enabled setting
// is on (a setting that cannot be read counts as on), on the blocking pool: a large working
// folder must not hold up the loop that carries every other task's output. Without an
// ordinal or a data folder there is nothing to take. Never throws: a failed capture is the
// one "[checkpoint] capture failed ..." line, the window is told (below) and the send goes on.
Awaitable<void> capture_send_checkpoint(dispatch::App& app, store::StoreHandle store,
                                        std::filesystem::path data_dir, int64_t task_id,
                                        std::string cwd, std::optional<uint32_t> ordinal);

// Tells the window that the checkpoint of user message `ordinal` could not be taken, and
// why, for the chat to show under that message. The window alone: bots and paired devices
// offer no roll-back. Never throws.
void tell_checkpoint_failed(dispatch::App& app, int64_t task_id, uint32_t ordinal, const std::string& reason);

}  // namespace tw::agent_io
