// Pieces shared by the command files of this room: argument readers the dispatcher does
// not have, the task's workspace, the blocking-pool hop and a few answer builders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/json.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/blocking.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/enums.h"
#include "store/tasks.h"
#include "store/workspaces.h"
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

// ---- the task's workspace ----

std::optional<store::Workspace> find_workspace(const std::vector<store::Workspace>& all, int64_t id);

// ---- files ----

// A whole file as it is on disk; none when it is missing or cannot be read. Blocking.
std::optional<std::string> read_text(const std::filesystem::path& p);

// ---- answers and events ----

// A Task record as the window receives it: its fields in their fixed order.
dispatch::Reply task_json(const store::Task& t);
dispatch::Reply history_json(const std::vector<session::HistoryEntry>& entries);
dispatch::Reply history_json(std::vector<session::HistoryEntry>&& entries);

// ---- the blocking pool ----

using dispatch::on_blocking;

}  // namespace tw::task_cmds::detail
