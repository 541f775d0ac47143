#include "drivers/driver/driver.h"
#include "drivers/driver/replies.h"
#include "drivers/driver/usage_records.h"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include "drivers/launch/launch.h"
#include "store/workspaces.h"

namespace tw::driver {

boost::asio::awaitable<std::optional<nlohmann::json>> AgentDriver::live_config_options(dispatch::App&, TaskRef) {
  co_return std::nullopt;
}

boost::asio::awaitable<void> AgentDriver::start_afresh(dispatch::App&, state::AppState&, TaskRef) { co_return; }

void AgentDriver::mcp_servers_changed(dispatch::App&, store::CliKind) {}

void AgentDriver::check_settings_change(store::Conn&, const store::Task&, const store::Task&) {}

boost::asio::awaitable<TuiLaunch> AgentDriver::prepare_tui_launch(dispatch::App&, state::AppState&, store::Task task,
                                                                  store::Workspace) {
  throw AppError::invalid(send::family_product(task.cli_kind) + " 尚未支持 TUI 模式");
  co_return TuiLaunch{};
}

void AgentDriver::tui_ended(state::AppState&, const store::Task&, const store::Workspace&) {}

boost::asio::awaitable<void> AgentDriver::apply_setting_given(dispatch::App& app, state::AppState& st, TaskRef task,
                                                              std::string, store::Task before, store::Task after) {
  co_await apply_settings_change(app, st, task, before, after);
}

std::string AgentDriver::session_folder(const store::Task& task, const std::string& workspace) {
  return task.worktree_path.value_or(workspace);
}
bool AgentDriver::session_entered_worktree(const store::Task&, const std::string&) { return false; }
std::optional<session::Usage> AgentDriver::last_usage(state::AppState&, TaskRef) { return std::nullopt; }
nlohmann::json AgentDriver::workflow_runs(state::AppState&, TaskRef) { return nlohmann::json::array(); }
std::vector<session::HistoryEntry> AgentDriver::workflow_agent_transcript(state::AppState&, TaskRef,
                                                                          const std::string&) {
  return {};
}
std::optional<std::string> AgentDriver::send_message_target(state::AppState&, TaskRef, const std::string&) {
  return std::nullopt;
}
std::optional<nlohmann::json> AgentDriver::live_pending_interaction(dispatch::App&, TaskRef) { return std::nullopt; }
std::vector<state::BgTaskEvent> AgentDriver::live_bg_tasks(dispatch::App&, TaskRef) { return {}; }
OneShotRunner* AgentDriver::one_shot_runner() { return nullptr; }
std::shared_ptr<const UsageRecords> AgentDriver::usage_records(store::CliKind) const { return nullptr; }

using Json = nlohmann::json;

void DriverRegistry::add(store::CliKind family, std::shared_ptr<AgentDriver> driver) {
  drivers_[family] = std::move(driver);
}

std::shared_ptr<AgentDriver> DriverRegistry::find(store::CliKind family) const {
  auto it = drivers_.find(family);
  return it == drivers_.end() ? nullptr : it->second;
}

std::vector<std::pair<store::CliKind, std::shared_ptr<AgentDriver>>> DriverRegistry::each() const {
  std::vector<std::pair<store::CliKind, std::shared_ptr<AgentDriver>>> out;
  for (const auto& [family, driver] : drivers_) {
    bool seen = false;
    for (const auto& o : out) seen = seen || o.second == driver;
    if (!seen) out.emplace_back(family, driver);
  }
  return out;
}

std::vector<std::pair<store::CliKind, std::shared_ptr<AgentDriver>>> each_driver(dispatch::App& app) {
  auto r = app.try_state<DriverRegistry>();
  return r ? r->each() : std::vector<std::pair<store::CliKind, std::shared_ptr<AgentDriver>>>{};
}

std::optional<Json> pending_interaction(dispatch::App& app, int64_t task_id, std::optional<store::CliKind> family) {
  if (family) {
    if (auto d = find_driver(app, *family)) {
      try {
        if (auto live = d->live_pending_interaction(app, TaskRef{task_id, *family})) return live;
      } catch (const std::exception& e) {
        log_line("[driver]", "task " + std::to_string(task_id) + ": live prompt unreadable: " + e.what());
      }
    }
  }
  auto st = app.try_state<state::AppState>();
  if (!st) return std::nullopt;
  for (const auto& [holder_family, holder] : each_driver(app)) {
    if (auto held = holder->held_pending_interaction(*st, TaskRef{task_id, holder_family})) return held;
  }
  return std::nullopt;
}

AppError family_unavailable(store::CliKind family, std::string_view command) {
  return AppError::internal(std::string(command) + ": the " + std::string(store::cli_family_label(family)) +
                            " driver is not available in this build");
}

AppError answer_unavailable(store::CliKind family) {
  return AppError::invalid(send::family_product(family) + " 的驱动尚未接入，暂不能应答");
}

std::shared_ptr<AgentDriver> find_driver(dispatch::App& app, store::CliKind family) {
  auto r = app.try_state<DriverRegistry>();
  return r ? r->find(family) : nullptr;
}

DriverRegistry& registry(dispatch::App& app) {
  auto r = app.try_state<DriverRegistry>();
  if (!r) {
    r = std::make_shared<DriverRegistry>();
    app.manage(r);
  }
  return *r;
}

std::string discuss_clarify_text(const Json& questions, const Json& selected) {
  std::string out =
      "The user wants to clarify these questions.\n"
      "    This means they may have additional information, context or questions for you.\n"
      "    Take their response into account and then reformulate the questions if appropriate.\n"
      "    Start by asking them what they would like to clarify.\n"
      "    Questions asked:";
  if (!questions.is_array()) return out;
  for (const auto& q : questions) {
    std::string text;
    if (q.is_object()) {
      auto it = q.find("question");
      if (it != q.end() && it->is_string()) text = it->get<std::string>();
    }
    out += "\n- \"" + text + "\"";
    std::string answer;
    bool has_answer = false;
    if (selected.is_object()) {
      auto it = selected.find(text);
      if (it != selected.end()) {
        if (it->is_string() && !it->get<std::string>().empty()) {
          answer = it->get<std::string>();
          has_answer = true;
        } else if (it->is_array()) {
          for (const auto& e : *it) {
            if (!e.is_string()) continue;
            if (has_answer) answer += ", ";
            answer += e.get<std::string>();
            has_answer = true;
          }
        }
      }
    }
    out += has_answer ? "\n  Answer: " + answer : std::string("\n  (No answer provided)");
  }
  return out;
}

session::DisplayEvent reply_with_value(std::string_view request_id, std::string_view behavior) {
  return session::ev::InteractionResolved{std::string(request_id), std::nullopt, std::string(behavior)};
}

session::DisplayEvent reply_cancel(std::string_view request_id) { return reply_with_value(request_id, "cancel"); }

session::DisplayEvent reply_with_answers(std::string_view request_id, Json answers) {
  return session::ev::InteractionResolved{std::string(request_id), std::move(answers), std::nullopt};
}

}  // namespace tw::driver
