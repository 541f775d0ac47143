// The hop of a command body's blocking work (files, git, scans) to the App's blocking
// pool, with the command bodies' error convention: an AppError passes through unchanged;
// any other failure of the job is Internal "后台任务失败: {}".
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "base/core/core.h"
#include "dispatch/app.h"

namespace tw::dispatch {

template <class R, class F>
boost::asio::awaitable<R> blocking_job(F f) {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      co_return;
    } else {
      co_return f();
    }
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("后台任务失败: ") + e.what());
  }
}

// Runs `f` on the blocking pool and resumes with its result; `f` and what it captures
// die there.
//
// GCC 12 destroys a temporary of class type twice when it is created inside a co_await
// expression: pass `f` as a named object, never as a lambda written in the call.
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> on_blocking(App& app, F&& f) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  std::decay_t<F> job(std::forward<F>(f));
  co_return co_await boost::asio::co_spawn(app.blocking(), blocking_job<R>(std::move(job)),
                                           boost::asio::use_awaitable);
}

}  // namespace tw::dispatch
