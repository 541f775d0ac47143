// Pieces shared by the command files of this room: argument readers the dispatcher does
// not have, the task's session place, the blocking-pool hop and a few answer builders.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/core/core.h"
#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "session/session.h"
#include "store/store.h"
#include "tasks/lifecycle/task_cmds.h"

namespace tw::task_cmds::detail {

namespace asio = boost::asio;
using Json = nlohmann::json;

// ---- arguments ----

// A required enum argument given as its wire name; anything else is the argument error.
template <class E>
E enum_arg(dispatch::Args& a, std::string_view key) {
  Json v = a.value(key);
  std::string prefix = "invalid args `" + std::string(key) + "` for command `" +
                       std::string(a.command()) + "`: ";
  if (!v.is_string()) {
    throw dispatch::ArgError(prefix + "invalid type: " + dispatch::describe_json(v) +
                             ", expected a string");
  }
  try {
    return store::enum_from_str<E>(v.get<std::string>());
  } catch (const std::exception& e) {
    throw dispatch::ArgError(prefix + e.what());
  }
}

// A required array of signed 64-bit integers.
std::vector<int64_t> i64_list_arg(dispatch::Args& a, std::string_view key);

// ---- hooks and families ----

TaskCmdsHooks hooks_of(dispatch::App& app);
bool tui_holds(const TaskCmdsHooks& hooks, int64_t task_id);
inline constexpr std::string_view kTuiHoldsText =
    "该任务正由终端模式持有:请先返回终端结束会话,或等待其空闲后自动结束";

// The family's name as users know it.
std::string_view family_label(store::CliKind kind);
// The refusal of an arm whose driver is not part of this build.
using driver::family_unavailable;
inline bool is_claude_family(store::CliKind kind) {
  return kind == store::CliKind::kClaude || kind == store::CliKind::kQoder;
}

// ---- the task's session ----

std::optional<store::Workspace> find_workspace(const std::vector<store::Workspace>& all, int64_t id);

// Where a Claude Code or Qoder session of a task lives. Read with the store locked.
struct SessionPlace {
  store::Task task;
  std::optional<store::Workspace> workspace;
  bool qoder = false;
  std::optional<std::string> session_id;  // qoder_session_id for Qoder, else claude_session_id
  // The session's working directory; set only when the workspace was found.
  std::string cwd;
};
// Throws get_task's NotFound and list_workspaces' Io.
SessionPlace read_session_place(store::Conn& c, int64_t task_id);

// ---- files ----

// A whole file as it is on disk; none when it is missing or cannot be read. Blocking.
std::optional<std::string> read_text(const std::filesystem::path& p);

// ---- answers and events ----

// A Task record as the window receives it: its fields in their fixed order.
dispatch::Reply task_json(const store::Task& t);
dispatch::Reply history_json(const std::vector<session::HistoryEntry>& entries);
void emit_task_status(dispatch::App& app, int64_t task_id, store::TaskStatus status);

// ---- the blocking pool ----

template <class R, class F>
asio::awaitable<R> blocking_job(F f) {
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

// Runs `f` on the blocking pool and resumes with its result. An AppError passes through;
// any other failure of the job is Internal "后台任务失败: {}".
//
// GCC 12 destroys a temporary of class type twice when it is created inside a co_await
// expression: pass `f` as a named object, never as a lambda written in the call.
template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> on_blocking(dispatch::App& app, F&& f) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  std::decay_t<F> job(std::forward<F>(f));
  co_return co_await asio::co_spawn(app.blocking(), blocking_job<R>(std::move(job)),
                                    asio::use_awaitable);
}

}  // namespace tw::task_cmds::detail
