// Forks of a task of a family built on ACP: ACP gives no way to cut a session back, so both
// the fork to a new task and the rollback in place are refused.
#include <boost/asio/awaitable.hpp>

#include "base/core/core.h"
#include "drivers/acp/acp.h"
#include "store/tasks.h"

namespace tw::acp {

namespace asio = boost::asio;

namespace {

AppError no_rewind(const AcpProfile& profile) {
  return AppError::invalid(profile.label + " 暂不支持编辑重发/分叉(协议无回滚能力)");
}

}  // namespace

asio::awaitable<store::Task> AcpAgent::fork_to_new_session(dispatch::App&, state::AppState&, store::Task source,
                                                           uint32_t) {
  throw no_rewind(*profile_);
  co_return source;
}

asio::awaitable<void> AcpAgent::fork_at_user_message(dispatch::App&, state::AppState&, driver::TaskRef, uint32_t) {
  throw no_rewind(*profile_);
  co_return;
}

}  // namespace tw::acp
