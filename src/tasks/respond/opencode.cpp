// The OpenCode arm of respond_permission.
#include "drivers/opencode/opencode.h"
#include "tasks/respond/respond.h"

namespace tw::respond {

namespace asio = boost::asio;

asio::awaitable<void> respond_opencode_permission(dispatch::App& app, state::AppState& st, int64_t task_id,
                                                  std::string request_id, std::string behavior) {
  auto driver = app.try_state<opencode::OpencodeDriver>();
  if (!driver) throw AppError::internal("OpenCode 驱动未启动");
  std::string cwd;
  {
    auto c = st.db->lock();
    cwd = opencode::opencode_task_dir(*c, task_id);
  }
  co_await driver->reply_permission(task_id, cwd, request_id, behavior == "allow");
  auto event = reply_with_value(request_id, behavior);
  if (auto emitter = app.try_state<session::TaskEventEmitter>()) {
    emitter->emit_task_event(std::to_string(task_id), std::move(event));
  }
}

}  // namespace tw::respond
