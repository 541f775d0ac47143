#include "features/bridge/requests/dispatch.h"

#include <boost/asio/co_spawn.hpp>

#include "base/core/core.h"
#include "dispatch/runtime.h"
#include "features/bridge/requests/arms.h"
#include "features/bridge/requests/search.h"
#include "features/bridge/requests/task_config.h"
#include "store/task_family_config.h"
#include "store/workspaces.h"
#include "tasks/settings/config_cmds.h"

namespace tw::bridge {

namespace {

std::string error_text(const std::exception& e) {
  if (auto* a = dynamic_cast<const AppError*>(&e)) return a->diagnostic();
  return e.what();
}

void reply(BridgeManager& m, const std::string& binding, const std::string& device, const std::string& id,
           const std::variant<Json, ReplyError>& result) {
  m.send_to_device(binding, device, bridge_reply_message(id, result));
}

void list_workspaces(BridgeManager& m, const std::string& b, const std::string& d, const req::ListWorkspaces& r) {
  std::variant<Json, ReplyError> result;
  try {
    Json list = Json::array();
    {
      auto guard = m.store()->lock();
      for (const auto& w : store::list_workspaces(*guard)) list.push_back(Json::parse(store::workspace_to_bridge_json(w)));
    }
    result = Json{{"workspaces", std::move(list)}};
  } catch (const std::exception& e) {
    result = ReplyError{error_text(e)};
  }
  reply(m, b, d, r.request_id, result);
}

void list_tasks(BridgeManager& m, const std::string& b, const std::string& d, const req::ListTasks& r) {
  std::variant<Json, ReplyError> result;
  try {
    Json tasks = Json::array();
    {
      auto guard = m.store()->lock();
      for (const auto& t : store::list_tasks(*guard, r.workspace_id)) tasks.push_back(task_summary_from_task(t, m.device_families()));
    }
    result = Json{{"tasks", std::move(tasks)}, {"workspaceId", r.workspace_id}};
  } catch (const std::exception& e) {
    result = ReplyError{error_text(e)};
  }
  reply(m, b, d, r.request_id, result);
}

void list_task_config_options(BridgeManager& m, const std::string& b, const std::string& d,
                              const req::ListTaskConfigOptions& r) {
  Json options;
  {
    auto c = m.store()->lock();
    options = bridge_config_to_phone(*c, m.device_families());
  }
  reply(m, b, d, r.request_id, options);
}

// Answers the updated task's summary; returns whether the update was stored.
bool update_task_config(BridgeManager& m, dispatch::App* app, const std::string& b, const std::string& d,
                        const req::UpdateTaskConfig& r) {
  std::optional<store::Task> before;
  std::optional<store::Task> after;
  std::variant<Json, ReplyError> result;
  {
    auto c = m.store()->lock();
    try {
      before = store::get_task(*c, r.task_id);
    } catch (const std::exception& e) {
      log_line("[bridge]", "task " + std::to_string(r.task_id) + " unreadable before its update: " + e.what());
    }
    try {
      after = bridge_config_from_phone(*c, r.task_id, r.patch, m.device_families());
    } catch (const std::exception& e) {
      result = ReplyError{error_text(e)};
    }
  }
  // A TUI session runs with the launch settings it was started with: a change ends it.
  if (before && after && app && config_cmds::task_config_changed(*app, *before, *after)) {
    if (auto& end_tui = config_cmds::hooks(*app).end_task_tui_if_active) {
      try {
        end_tui(r.task_id);
      } catch (const std::exception& e) {
        log_line("[bridge]", "ending the TUI mode of task " + std::to_string(r.task_id) + " failed: " + e.what());
      }
    }
  }
  if (after) result = task_summary_from_task(*after, m.device_families());
  reply(m, b, d, r.request_id, result);
  return after.has_value();
}

// Runs an arm on the runtime; what escapes it is logged, never rethrown.
void spawn(dispatch::App& app, boost::asio::awaitable<void> arm) {
  boost::asio::co_spawn(app.io(), std::move(arm), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log_line("[bridge]", std::string("request arm failed: ") + err.what());
    }
  });
}

void fan_out(BridgeManager& m, const std::set<std::pair<std::string, std::string>>& subscribers, const std::string& text,
             MessageClass cls) {
  m.send_to_devices({subscribers.begin(), subscribers.end()}, text, cls);
}

}  // namespace

void bridge_dispatch_request(BridgeManager& m, dispatch::App* app, const std::string& b, const std::string& d,
                             BridgeRequest request) {
  // 1. A device the user unbound is refused whatever it asks.
  if (m.channel_revoked(b).value_or(false)) {
    if (auto id = reply_id_of(request)) {
      reply(m, b, d, *id, ReplyError{"UNBOUND"});
    } else {
      m.send_to_device(b, d, R"({"m":"revoked"})");
    }
    return;
  }
  // 2. The kind decides.
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, req::ListWorkspaces>) {
          list_workspaces(m, b, d, r);
        } else if constexpr (std::is_same_v<T, req::ListTasks>) {
          list_tasks(m, b, d, r);
        } else if constexpr (std::is_same_v<T, req::ListTaskConfigOptions>) {
          list_task_config_options(m, b, d, r);
        } else if constexpr (std::is_same_v<T, req::UpdateTaskConfig>) {
          std::vector<std::string> given;
          for (const driver::FamilySettings* family : m.device_families()) {
            for (auto& setting : family->device_given_settings(r.patch)) given.push_back(std::move(setting));
          }
          if (!update_task_config(m, app, b, d, r)) return;
          if (!given.empty() && app) spawn(*app, bridge_apply_given_settings(*app, m.store(), r.task_id, std::move(given)));
          bridge_push_task_updated(m, r.task_id);
        } else if constexpr (std::is_same_v<T, req::CloseTask>) {
          m.unsubscribe_task(r.task_id, b);
        } else if constexpr (std::is_same_v<T, req::OpenTask>) {
          m.subscribe_task(r.task_id, b, d);
          if (app) spawn(*app, bridge_open_task(*app, m.shared_from_this(), {b, d}, std::move(r)));
        } else if constexpr (std::is_same_v<T, req::UserText>) {
          if (r.task_id) {
            m.subscribe_task(*r.task_id, b, d);
            if (app) spawn(*app, bridge_forward_user_text(*app, m.shared_from_this(), {b, d}, *r.task_id, std::move(r)));
          } else if (r.workspace_id && app) {
            spawn(*app, bridge_user_text(*app, m.shared_from_this(), {b, d}, std::move(r)));
          }
        } else if constexpr (std::is_same_v<T, req::ListCommands>) {
          if (app) spawn(*app, bridge_list_commands(*app, m.shared_from_this(), {b, d}, std::move(r)));
        } else if constexpr (std::is_same_v<T, req::SearchFiles>) {
          if (app) spawn(*app, bridge_search_files(*app, m.shared_from_this(), {b, d}, std::move(r)));
        } else if constexpr (std::is_same_v<T, req::RespondPermission>) {
          if (app) spawn(*app, bridge_respond_permission(*app, m.shared_from_this(), {b, d}, std::move(r)));
        } else if constexpr (std::is_same_v<T, req::AnswerQuestion>) {
          if (app) spawn(*app, bridge_answer_question(*app, m.shared_from_this(), {b, d}, std::move(r)));
        } else if constexpr (std::is_same_v<T, req::DiscussQuestion>) {
          if (app) spawn(*app, bridge_discuss_question(*app, m.shared_from_this(), {b, d}, std::move(r)));
        } else if constexpr (std::is_same_v<T, req::InterruptTask>) {
          if (app) spawn(*app, bridge_interrupt_task(*app, r.task_id));
        } else if constexpr (std::is_same_v<T, req::ReadWorkflowAgentTranscript>) {
          if (app) spawn(*app, bridge_read_agent_transcript(*app, m.shared_from_this(), {b, d}, std::move(r)));
        }
      },
      request);
}

void install_request_dispatch(BridgeManager& m, dispatch::App* app) {
  std::weak_ptr<BridgeManager> weak = m.weak_from_this();
  m.set_request_sink([weak, app](const std::string& binding, const std::string& device, bool, std::string text) {
    auto mgr = weak.lock();
    if (!mgr) return;
    auto request = parse_bridge_request(text);
    if (!request) return;
    try {
      bridge_dispatch_request(*mgr, app, binding, device, std::move(*request));
    } catch (const std::exception& e) {
      log_line("[bridge]", std::string("request failed: ") + e.what());
    }
  });
}

void bridge_push_task_event(BridgeManager& m, int64_t task_id, const session::DisplayEvent& event) {
  auto subs = m.task_subscribers(task_id);
  if (subs.empty()) return;
  fan_out(m, subs, bridge_event_message(task_id, session::display_event_to_value(event)), MessageClass::kEvent);
}

void bridge_push_bg_task_changed(BridgeManager& m, const state::BgTaskEvent& change) {
  auto subs = m.task_subscribers(change.task_id);
  if (subs.empty()) return;
  fan_out(m, subs, bridge_bg_task_changed_message(change), MessageClass::kEvent);
}

void bridge_push_task_updated(BridgeManager& m, int64_t task_id) {
  auto subs = m.task_subscribers(task_id);
  if (subs.empty() || !m.store()) return;
  std::optional<store::Task> task;
  try {
    task = store::get_task(*m.store()->lock(), task_id);
  } catch (const std::exception&) {
    return;  // deleted meanwhile: nothing to tell
  }
  fan_out(m, subs, bridge_task_updated_message(task_summary_from_task(*task, m.device_families())), MessageClass::kAlways);
}

std::optional<state::BgTaskEvent> bg_task_event_from_json(const Json& p) {
  try {
    state::BgTaskEvent e;
    e.task_id = p.at("taskId").get<int64_t>();
    e.bg_task_id = p.at("bgTaskId").get<std::string>();
    e.tool_use_id = p.at("toolUseId").get<std::string>();
    e.kind = p.at("kind").get<std::string>();
    e.task_class = p.at("class").get<std::string>();
    e.description = p.at("description").get<std::string>();
    e.status = p.at("status").get<std::string>();
    auto text = [&](const char* k) -> std::optional<std::string> {
      auto it = p.find(k);
      if (it == p.end() || it->is_null()) return std::nullopt;
      return it->get<std::string>();
    };
    if (auto it = p.find("port"); it != p.end() && !it->is_null()) e.port = it->get<uint16_t>();
    e.summary = text("summary");
    e.output_file = text("outputFile");
    e.name = text("name");
    return e;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tw::bridge
