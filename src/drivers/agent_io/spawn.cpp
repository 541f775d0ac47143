#include "drivers/agent_io/spawn.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"

namespace tw::agent_io {

namespace asio = boost::asio;

PipedChild spawn_piped(platform::SpawnOptions options, const asio::any_io_executor& ex) {
  options.in = options.out = options.err = platform::Stdio::kPipe;
  auto child = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options, ex));
  if (!child->stdin_pipe) throw AppError::internal("no stdin");
  auto out = platform::err_no_stdout(child->stdout_pipe);
  auto err = platform::err_no_stderr(child->stderr_pipe);
  asio::posix::stream_descriptor in = std::move(*child->stdin_pipe);
  child->stdin_pipe.reset();
  return PipedChild{std::move(child), std::move(in), std::move(out), std::move(err)};
}

void drain_and_drop(asio::posix::stream_descriptor err) {
  auto ex = err.get_executor();
  asio::co_spawn(
      ex,
      [err = std::move(err)]() mutable -> asio::awaitable<void> {
        std::array<char, 8192> buf;
        for (;;) {
          boost::system::error_code ec;
          co_await err.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
      },
      asio::detached);
}

asio::awaitable<std::optional<platform::ExitStatus>> reap_after_output(platform::ChildProcess& child) {
  std::optional<platform::ExitStatus> status;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 40 && !(status = child.try_wait()); ++i) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_await platform::kill_process_tree_async(child);
  if (!status) status = child.try_wait();
  co_return status;
}

std::string exit_text(const std::optional<platform::ExitStatus>& status) {
  if (!status) return "状态未知";
  if (status->code) return "退出码 " + std::to_string(*status->code);
  if (status->signal) return "信号 " + std::to_string(*status->signal);
  return "状态未知";
}

std::string exit_text_en(const platform::ExitStatus& status, std::string_view lost) {
  if (status.code) return "exit code: " + std::to_string(*status.code);
  if (status.signal) return "signal: " + std::to_string(*status.signal);
  return std::string(lost);
}

}  // namespace tw::agent_io
