// A turn's final status in the store, and what the window hears of it. A status the store
// refuses (a full disk) does not leave the task running: the window is shown the failure at
// once, and the status is written again, with a back-off, until the store takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/asio_fwd.h"
#include "store/connection.h"
#include "store/enums.h"

namespace tw::dispatch {
class App;
}

namespace tw::agent_io {

// Writes `status` and the task's last activity in one step, with `also` (the family's own
// columns of that step) when given. Answers the store's reason when it refused the step;
// nothing of it is stored then.
std::optional<std::string> write_final_status(const store::StoreHandle& store, int64_t task_id,
                                              store::TaskStatus status,
                                              const std::function<void(store::Conn&)>& also = {});

// The text of the conversation's note about a final status the store refused.
std::string unsaved_status_note(std::string_view reason);
// The text of the conversation's note about a turn whose reply may not have been kept (the
// store refused the turn's end, or the agent's own record of the session is incomplete):
// what the window shows of it may be missing after a restart.
std::string unkept_reply_note(std::string_view reason);

// Tells the window ("task/status") of a task's status.
using StatusEmitter = std::function<void(int64_t task_id, store::TaskStatus status)>;

// How a turn's status reached the store, told to the window: the status when it is on disk
// (`refused` none). Otherwise the reason is logged under `tag`, `note` is handed the notes for
// the conversation (the status's, then the reply's: a store that refuses writes may have lost
// what the reply needs after a restart, its session's id among them), the window shows the
// task in error, and the status is kept to be written
// again on `ex` until a commit of it succeeds, however long that takes: after `first`, then
// each time twice as long up to 10 s; the window hears the status when it is stored. No timer runs while nothing is
// kept; without `ex` the status is not kept.
void settle_final_status(const boost::asio::any_io_executor& ex, const store::StoreHandle& store,
                         const StatusEmitter& emit_status, int64_t task_id, store::TaskStatus status,
                         const std::optional<std::string>& refused, std::string_view tag,
                         const std::function<void(const std::string& note)>& note,
                         std::chrono::milliseconds first = std::chrono::seconds(1));

// A stop's idle status in the store. Refused: kept to be written once the store takes writes
// (the window shows the task in error meanwhile, as above), and the store's error is thrown
// for the stop to answer.
void store_stopped_status(dispatch::App& app, const store::StoreHandle& store, int64_t task_id);

}  // namespace tw::agent_io
