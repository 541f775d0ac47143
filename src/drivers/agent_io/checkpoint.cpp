#include "drivers/agent_io/checkpoint.h"

#include "dispatch/blocking.h"
#include "git/checkpoint.h"

namespace tw::agent_io {

boost::asio::awaitable<void> capture_send_checkpoint(dispatch::App& app, store::StoreHandle store,
                                                     std::filesystem::path data_dir, int64_t task_id,
                                                     std::string cwd, std::optional<uint32_t> ordinal) {
  if (!ordinal || data_dir.empty()) co_return;
  // A named job: see dispatch::on_blocking on temporaries inside co_await.
  auto job = [store = std::move(store), data_dir = std::move(data_dir), task_id, cwd = std::move(cwd), ordinal] {
    git::capture_code_checkpoint(store, data_dir, task_id, cwd, ordinal);
  };
  co_await dispatch::on_blocking(app, job);
}

}  // namespace tw::agent_io
