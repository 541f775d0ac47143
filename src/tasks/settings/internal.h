// Private to the config commands room: the shared context of command bodies, argument
// helpers for enums and unsigned values, and the per-file registration functions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/driver/task_settings.h"
#include "tasks/settings/config_cmds.h"

namespace tw::config_cmds {

// What a body holds on to: the application, its state and the hooks (both live as long
// as the application).
struct Ctx {
  dispatch::App* app = nullptr;
  std::shared_ptr<state::AppState> st;
  Hooks* hooks = nullptr;

  store::StoreHandle& db() const;
  bootstrap::AppFolders folders() const;
  // The data directory this process runs on (set-up's resolution), else resolved now.
  std::filesystem::path data_dir() const;
};
Ctx make_ctx(dispatch::Args& a);

// ---- argument helpers (errors in the dispatcher's argument-error form)
using driver::arg_error;
using driver::enum_arg;
using driver::opt_enum_arg;
using driver::opt_u64_arg;

// A Task record as the window receives it: its fields in their fixed order.
dispatch::Reply task_json(const store::Task& t);
// Path text for the window: bytes that are not valid UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Runs a hook's coroutine; a failure is logged under `tag` and never reaches the caller.
asio::awaitable<void> quietly(std::string_view tag, int64_t task_id,
                              const std::function<asio::awaitable<void>(int64_t)>& hook);
void quietly_sync(std::string_view tag, int64_t task_id,
                  const std::function<void(int64_t)>& hook);

// Runs `job` on the blocking pool and resumes the caller on its own executor.
// Exceptions of `job` are rethrown to the caller. `job` is taken by reference and must be
// a named object of the caller (a temporary passed by value to a coroutine is destroyed
// twice by the compiler we build with).
asio::awaitable<void> on_blocking(dispatch::App& app, const std::function<void()>& job);

// Runs `f` on the blocking pool and blocks the calling thread until it has finished.
// For synchronous command bodies whose heavy work must not run on the dispatcher strand.
template <class F>
auto wait_on_blocking(dispatch::App& app, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> job(std::move(f));
  auto done = job.get_future();
  asio::post(app.blocking(), [&job] { job(); });
  return done.get();
}

// ---- registration by file
void register_task_settings(dispatch::Dispatcher& d);  // task_settings.cpp
void register_task_flags(dispatch::Dispatcher& d);     // task_flags.cpp
void register_worktree(dispatch::Dispatcher& d);       // worktree.cpp
void register_deletion(dispatch::Dispatcher& d);       // deletion.cpp
void register_cli_settings(dispatch::Dispatcher& d);   // cli_settings.cpp
void register_data_dir(dispatch::Dispatcher& d);       // data_dir.cpp
void register_window_prefs(dispatch::Dispatcher& d);   // window_prefs.cpp

}  // namespace tw::config_cmds
