// Private to the Pi room: session-file work (reading a history, copying for a fork) runs
// on the application's blocking pool, never on the threads that carry the processes.
#pragma once

#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"

namespace tw::pi::detail {

// `job` run where the pool runs it. A failure that is not an AppError is reported as the
// pool's own, "后台任务失败: {}", the text every command gives for it.
template <class R, class F>
boost::asio::awaitable<R> pooled(F& job) {
  try {
    co_return job();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("后台任务失败: ") + e.what());
  }
}

// Runs `job` on the blocking pool and resumes with its result. `job` must be a named
// object of the caller and outlive the wait: the compiler we build with destroys a
// temporary handed by value to a coroutine twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking(dispatch::App& app, F& job) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(app.blocking(), pooled<R>(job), boost::asio::use_awaitable);
}

}  // namespace tw::pi::detail
