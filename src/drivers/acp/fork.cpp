// Forks of a Kimi Code or Hermes task: ACP gives no way to cut a session back, so both the
// fork to a new task and the rollback in place are refused.
#include "base/core/core.h"
#include "drivers/acp/acp.h"

namespace tw::acp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHermesNoRewind = "Hermes 暂不支持编辑重发/分叉(协议无回滚能力)";
constexpr std::string_view kKimiNoRewind = "Kimi Code 暂不支持编辑重发/分叉(协议无回滚能力)";

AppError no_rewind(store::CliKind family) {
  return AppError::invalid(std::string(family == store::CliKind::kHermes ? kHermesNoRewind : kKimiNoRewind));
}

}  // namespace

asio::awaitable<store::Task> AcpAgent::fork_to_new_session(dispatch::App&, state::AppState&, store::Task source,
                                                           uint32_t) {
  throw no_rewind(source.cli_kind);
  co_return source;
}

asio::awaitable<void> AcpAgent::fork_at_user_message(dispatch::App&, state::AppState&, driver::TaskRef task,
                                                     uint32_t) {
  throw no_rewind(task.family);
  co_return;
}

}  // namespace tw::acp
