#include "tasks/lifecycle/common.h"

#include <limits>

namespace tw::task_cmds::detail {

std::vector<int64_t> i64_list_arg(dispatch::Args& a, std::string_view key) {
  Json v = a.value(key);
  std::string prefix = "invalid args `" + std::string(key) + "` for command `" +
                       std::string(a.command()) + "`: ";
  if (!v.is_array()) {
    throw dispatch::ArgError(prefix + "invalid type: " + dispatch::describe_json(v) +
                             ", expected a sequence");
  }
  std::vector<int64_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_number_unsigned()) {
      if (e.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw dispatch::ArgError(prefix + "invalid value: " + dispatch::describe_json(e) +
                                 ", expected i64");
      }
      out.push_back(static_cast<int64_t>(e.get<uint64_t>()));
    } else if (e.is_number_integer()) {
      out.push_back(e.get<int64_t>());
    } else {
      throw dispatch::ArgError(prefix + "invalid type: " + dispatch::describe_json(e) +
                               ", expected i64");
    }
  }
  return out;
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::error_code ec;
  return read_file(p, ec);
}

TaskCmdsHooks hooks_of(dispatch::App& app) {
  auto h = app.try_state<TaskCmdsHooks>();
  return h ? *h : TaskCmdsHooks{};
}

bool tui_holds(const TaskCmdsHooks& hooks, int64_t task_id) {
  return hooks.tui_holds_task && hooks.tui_holds_task(task_id);
}

std::string_view family_label(store::CliKind kind) { return store::cli_family_label(kind); }

std::optional<store::Workspace> find_workspace(const std::vector<store::Workspace>& all, int64_t id) {
  for (const auto& w : all) {
    if (w.id == id) return w;
  }
  return std::nullopt;
}

dispatch::Reply task_json(const store::Task& t) { return dispatch::Reply::json_text(store::task_to_json(t)); }

dispatch::Reply history_json(const std::vector<session::HistoryEntry>& entries) {
  return dispatch::Reply::json_text(session::serialize_history(entries));
}

dispatch::Reply history_json(std::vector<session::HistoryEntry>&& entries) {
  return dispatch::Reply::json_text(session::serialize_history(std::move(entries)));
}

}  // namespace tw::task_cmds::detail
