#include "drivers/agent_io/spawn.h"

#include <array>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "drivers/agent_io/piped_child.h"
#include "platform/proc_tree.h"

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

void drain_and_drop(asio::posix::stream_descriptor err) { drain_keeping_tail(std::move(err), nullptr); }

void StderrTail::feed(std::string_view chunk) {
  std::lock_guard lock(mu_);
  for (;;) {
    size_t nl = chunk.find('\n');
    std::string_view head = chunk.substr(0, nl);
    if (partial_.size() < kLineBytes) partial_.append(head.substr(0, kLineBytes - partial_.size()));
    if (nl == std::string_view::npos) return;
    chunk.remove_prefix(nl + 1);
    while (!partial_.empty() && (partial_.back() == '\r' || partial_.back() == ' ')) partial_.pop_back();
    if (!partial_.empty()) lines_.push_back(lossy_utf8(partial_));
    partial_.clear();
    if (lines_.size() > kLines) lines_.pop_front();
  }
}

void StderrTail::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool StderrTail::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string StderrTail::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  auto add = [&](std::string_view l) {
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) return;
    if (!out.empty()) out += '\n';
    out += l;
  };
  for (const auto& l : lines_) add(l);
  add(lossy_utf8(partial_));
  return out;
}

void drain_keeping_tail(asio::posix::stream_descriptor err, std::shared_ptr<StderrTail> tail) {
  auto ex = err.get_executor();
  asio::co_spawn(
      ex,
      [err = std::move(err), tail = std::move(tail)]() mutable -> asio::awaitable<void> {
        std::array<char, 8192> buf;
        for (;;) {
          boost::system::error_code ec;
          size_t n = co_await err.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (tail && n > 0) tail->feed(std::string_view(buf.data(), n));
          if (ec) break;
        }
        if (tail) tail->close();
      },
      asio::detached);
}

asio::awaitable<std::string> with_stderr_tail(std::string note, std::shared_ptr<StderrTail> tail) {
  if (!tail) co_return note;
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (int i = 0; i < 10 && !tail->closed(); ++i) {
    wait.expires_after(std::chrono::milliseconds(50));
    co_await wait.async_wait(asio::use_awaitable);
  }
  if (std::string text = tail->text(); !text.empty()) note += "\n" + text;
  co_return note;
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
