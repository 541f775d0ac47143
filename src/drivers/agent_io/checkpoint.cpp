#include "drivers/agent_io/checkpoint.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/blocking.h"
#include "git/checkpoint.h"
#include "session/display_event.h"
#include "store/connection.h"

namespace tw::agent_io {

boost::asio::awaitable<void> capture_send_checkpoint(dispatch::App& app, store::StoreHandle store,
                                                     std::filesystem::path data_dir, int64_t task_id,
                                                     std::string cwd, std::optional<uint32_t> ordinal) {
  if (!ordinal || data_dir.empty()) co_return;
  // A named job: see dispatch::on_blocking on temporaries inside co_await.
  auto job = [store = std::move(store), data_dir = std::move(data_dir), task_id, cwd = std::move(cwd), ordinal] {
    return git::capture_code_checkpoint(store, data_dir, task_id, cwd, ordinal);
  };
  std::optional<std::string> failure = co_await dispatch::on_blocking(app, job);
  if (failure) tell_checkpoint_failed(app, task_id, *ordinal, *failure);
}

void tell_checkpoint_failed(dispatch::App& app, int64_t task_id, uint32_t ordinal, const std::string& reason) {
  try {
    app.events().emit("event/" + std::to_string(task_id),
                      session::display_event_to_value(session::ev::CheckpointFailed{ordinal, reason}));
  } catch (const std::exception& e) {
    log_line("[checkpoint]", std::string("the failed capture was not told to the window: ") + e.what());
  }
}

}  // namespace tw::agent_io
