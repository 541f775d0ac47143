#include "features/bridge/requests/arms.h"

#include "base/core/core.h"
#include "dispatch/blocking.h"
#include "drivers/driver/driver.h"
#include "features/bridge/requests/history.h"
#include "features/bridge/requests/messages.h"
#include "features/bridge/requests/task_config.h"
#include "tasks/respond/respond.h"
#include "tasks/send/send.h"

namespace tw::bridge {

namespace {

// One scalar value from UTF-8 at `i` (advancing it); U+FFFD for a bad byte.
char32_t next_scalar(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += static_cast<size_t>(len);
  return (len == 1 && b >= 0x80) ? U'\uFFFD' : c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string failure_text(const std::exception& e) { return e.what(); }

// An id that will name a file: not empty, not "." or "..", no separator and no NUL.
bool session_id_usable(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void reply(BridgeManager& m, const DeviceAddress& to, const std::string& id, const std::variant<Json, ReplyError>& r) {
  m.send_to_device(to.binding_id, to.device_id, bridge_reply_message(id, r));
}

// {"ok": true} on success, the failure's text otherwise.
template <class F>
boost::asio::awaitable<void> answer_and_reply(BridgeManager& m, const DeviceAddress& to, const std::string& id, F run) {
  std::variant<Json, ReplyError> result = Json{{"ok", true}};
  try {
    co_await run();
  } catch (const std::exception& e) {
    result = ReplyError{failure_text(e)};
  }
  reply(m, to, id, result);
}

}  // namespace

std::string bridge_new_task_title(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Trim at both ends by scalar values.
  std::vector<std::pair<size_t, char32_t>> chars;  // (byte offset, value)
  for (size_t i = 0; i < line.size();) {
    size_t at = i;
    chars.emplace_back(at, next_scalar(line, i));
  }
  size_t first = 0, last = chars.size();
  while (first < last && is_unicode_space(chars[first].second)) ++first;
  while (last > first && is_unicode_space(chars[last - 1].second)) --last;
  if (first == last) return "移动端会话";
  size_t end_char = std::min(last, first + 16);
  size_t from = chars[first].first;
  size_t to = end_char < chars.size() ? chars[end_char].first : line.size();
  return std::string(line.substr(from, to - from));
}

std::pair<std::vector<session::DisplaySegment>, std::vector<session::MessagePart>> bridge_default_message_parts(
    const std::string& text, std::vector<session::DisplaySegment> segments, std::vector<session::MessagePart> parts) {
  if (segments.empty()) segments.push_back(session::seg::Text{text});
  if (parts.empty()) parts.push_back(session::seg::Text{text});
  return {std::move(segments), std::move(parts)};
}

boost::asio::awaitable<void> bridge_forward_user_text(dispatch::App& app, std::shared_ptr<BridgeManager> m,
                                                      DeviceAddress to, int64_t task_id, req::UserText r) {
  auto [segments, parts] = bridge_default_message_parts(r.text, std::move(r.segments), std::move(r.parts));
  try {
    Json payload = Json::object();
    payload["displaySegments"] = session::display_segments_to_value(segments);
    payload["taskId"] = task_id;
    app.events().emit("app/user_message", std::move(payload));
  } catch (const std::exception& e) {
    log_line("[bridge]", std::string("app/user_message not sent: ") + e.what());
  }
  auto st = app.try_state<state::AppState>();
  try {
    if (!st) throw AppError::internal("no application state");
    co_await send::send_message_inner(app, *st, task_id, parts, segments, std::nullopt);
  } catch (const std::exception& e) {
    // The device would otherwise never learn that its message went nowhere.
    log_line("[bridge]", "send to task " + std::to_string(task_id) + " failed: " + e.what());
    if (r.client_ref) reply(*m, to, *r.client_ref, ReplyError{failure_text(e)});
  }
}

boost::asio::awaitable<void> bridge_user_text(dispatch::App& app, std::shared_ptr<BridgeManager> m, DeviceAddress to,
                                              req::UserText r) {
  int64_t workspace_id = *r.workspace_id;
  std::optional<store::Task> task;
  try {
    auto c = m->store()->lock();
    task = bridge_new_task_config(*c, workspace_id, bridge_new_task_title(r.text), r.config, m->device_families());
  } catch (const std::exception& e) {
    log_line("[bridge]", "creating a task in workspace " + std::to_string(workspace_id) + " failed: " + e.what());
    if (r.client_ref) reply(*m, to, *r.client_ref, ReplyError{failure_text(e)});
    co_return;
  }
  try {
    app.events().emit("task/created", Json{{"taskId", task->id}, {"workspaceId", workspace_id}});
  } catch (const std::exception& e) {
    log_line("[bridge]", std::string("task/created not sent: ") + e.what());
  }
  m->subscribe_task(task->id, to.binding_id, to.device_id);
  if (r.client_ref) {
    m->send_to_device(to.binding_id, to.device_id, bridge_task_opened_message(*r.client_ref, task_summary_from_task(*task, m->device_families())));
  }
  co_await bridge_forward_user_text(app, m, to, task->id, std::move(r));
}

boost::asio::awaitable<void> bridge_respond_permission(dispatch::App& app, std::shared_ptr<BridgeManager> m,
                                                       DeviceAddress to, req::RespondPermission r) {
  std::optional<std::string> mode;
  if (r.plan_next_mode) mode = std::string(store::to_wire(*r.plan_next_mode));
  co_await answer_and_reply(*m, to, r.request_id, [&]() {
    return respond::respond_permission_inner(app, r.task_id, r.control_id, r.behavior, r.message, mode, r.option_id);
  });
}

boost::asio::awaitable<void> bridge_answer_question(dispatch::App& app, std::shared_ptr<BridgeManager> m,
                                                    DeviceAddress to, req::AnswerQuestion r) {
  co_await answer_and_reply(*m, to, r.request_id, [&]() {
    return respond::answer_question_inner(app, r.task_id, r.control_id, r.questions, r.answers);
  });
}

boost::asio::awaitable<void> bridge_discuss_question(dispatch::App& app, std::shared_ptr<BridgeManager> m,
                                                     DeviceAddress to, req::DiscussQuestion r) {
  co_await answer_and_reply(*m, to, r.request_id, [&]() {
    return respond::discuss_question_inner(app, r.task_id, r.control_id, r.questions, r.selected);
  });
}

boost::asio::awaitable<void> bridge_interrupt_task(dispatch::App& app, int64_t task_id) {
  try {
    auto st = app.try_state<state::AppState>();
    if (!st) throw AppError::internal("no application state");
    store::CliKind kind;
    {
      auto c = st->db->lock();
      kind = store::get_task(*c, task_id).cli_kind;
    }
    auto d = driver::find_driver(app, kind);
    if (!d) throw AppError::invalid(std::string(store::cli_family_label(kind)) + " 不支持中断");
    co_await d->interrupt(app, *st, driver::TaskRef{task_id, kind});
  } catch (const std::exception& e) {
    log_line("[bridge]", "interrupt task " + std::to_string(task_id) + " failed: " + e.what());
  }
}

boost::asio::awaitable<void> bridge_apply_given_settings(dispatch::App& app, std::shared_ptr<store::StoreHandle> store,
                                                         int64_t task_id, std::vector<std::string> settings) {
  std::optional<store::Task> task;
  try {
    task = store::get_task(*store->lock(), task_id);
  } catch (const std::exception&) {
    co_return;
  }
  auto st = app.try_state<state::AppState>();
  auto d = driver::find_driver(app, task->cli_kind);
  if (!st || !d) co_return;
  const Json row = Json::parse(store::task_to_json(*task));
  for (std::string& setting : settings) {
    auto stored = row.find(setting);
    if (stored == row.end() || stored->is_null()) continue;
    try {
      // Carried whenever the patch names the setting, changed or not, as the window's own
      // setting command does.
      // Named arguments: g++ 12 destroys class temporaries of a co_await expression twice.
      store::Task before = *task, after = *task;
      co_await d->apply_setting_given(app, *st, driver::TaskRef{task_id, task->cli_kind}, setting, before, after);
    } catch (const std::exception& e) {
      log_line("[bridge]", "carrying " + setting + " of task " + std::to_string(task_id) + " failed: " + e.what());
    }
  }
}

boost::asio::awaitable<void> bridge_open_task(dispatch::App& app, std::shared_ptr<BridgeManager> m, DeviceAddress to,
                                              req::OpenTask r) {
  auto st = app.try_state<state::AppState>();
  std::vector<session::HistoryEntry> history;
  std::optional<store::Task> task;
  try {
    task = store::get_task(*m->store()->lock(), r.task_id);
  } catch (const std::exception& e) {
    log_line("[bridge]", "task " + std::to_string(r.task_id) + " unreadable for its history: " + e.what());
  }
  std::shared_ptr<driver::AgentDriver> d;
  if (task) d = driver::find_driver(app, task->cli_kind);
  const driver::TaskRef ref{r.task_id, task ? task->cli_kind : store::CliKind{}};
  if (d && st) {
    try {
      history = co_await d->load_history(app, *st, ref);
    } catch (const std::exception&) {
      history.clear();  // a failing reader shows as an empty history
    }
  }
  HistoryPage page = cut_history_page(history.size(), r.before_ord, r.limit);
  std::vector<Json> items = bridge_history_page(history, page.start, page.end);

  std::optional<std::string> status;
  try {
    status = std::string(store::to_wire(store::get_task(*m->store()->lock(), r.task_id).status));
  } catch (const std::exception& e) {
    log_line("[bridge]", "task " + std::to_string(r.task_id) + " unreadable for its status: " + e.what());
  }
  // The prompt the task waits on, as the board sees it too.
  std::optional<Json> pending =
      driver::pending_interaction(app, r.task_id, task ? std::optional(task->cli_kind) : std::nullopt);
  std::vector<Json> bg_tasks;
  if (d) {
    try {
      for (const auto& t : d->live_bg_tasks(app, ref)) bg_tasks.push_back(bg_task_to_device(t));
    } catch (const std::exception& e) {
      log_line("[bridge]", "task " + std::to_string(r.task_id) + ": background tasks unreadable: " + e.what());
    }
  }

  // The usage and the workflow runs read the session's files: off the runtime's threads.
  std::optional<Json> usage;
  std::vector<Json> runs;
  if (d && st) {
    auto read_session = [d, st, ref] {
      std::pair<std::optional<Json>, Json> out{std::nullopt, Json::array()};
      try {
        if (auto u = d->last_usage(*st, ref)) out.first = session::usage_to_value(*u);
      } catch (const std::exception& e) {
        log_line("[bridge]", std::string("last usage unreadable: ") + e.what());
      }
      try {
        out.second = d->workflow_runs(*st, ref);
      } catch (const std::exception& e) {
        log_line("[bridge]", std::string("workflow runs unreadable: ") + e.what());
      }
      return out;
    };
    try {
      auto [u, w] = co_await dispatch::on_blocking(app, read_session);
      usage = std::move(u);
      if (w.is_array()) {
        for (auto& run : w) runs.push_back(std::move(run));
      }
    } catch (const std::exception& e) {
      log_line("[bridge]", std::string("session details unreadable: ") + e.what());
    }
  }
  Json snapshot = bridge_task_snapshot(r.task_id, std::move(items), page, status, std::move(pending), std::move(usage),
                                       std::move(runs), std::move(bg_tasks));
  reply(*m, to, r.request_id, snapshot);
}

boost::asio::awaitable<void> bridge_read_agent_transcript(dispatch::App& app, std::shared_ptr<BridgeManager> m,
                                                          DeviceAddress to, req::ReadWorkflowAgentTranscript r) {
  Json segments = Json::array();
  auto st = app.try_state<state::AppState>();
  std::optional<store::Task> task;
  try {
    task = store::get_task(*m->store()->lock(), r.task_id);
  } catch (const std::exception& e) {
    log_line("[bridge]", "task " + std::to_string(r.task_id) + " unreadable for its segments: " + e.what());
  }
  std::shared_ptr<driver::AgentDriver> d;
  if (task) d = driver::find_driver(app, task->cli_kind);
  // The agent id becomes a file name in the session's folder.
  if (d && st && session_id_usable(r.agent_id)) {
    auto read = [d, st, ref = driver::TaskRef{r.task_id, task->cli_kind}, agent = r.agent_id] {
      return d->workflow_agent_transcript(*st, ref, agent);
    };
    try {
      auto entries = co_await dispatch::on_blocking(app, read);
      segments = Json(bridge_transcript_segments(entries));
    } catch (const std::exception&) {
      segments = Json::array();  // an unreadable transcript shows as an empty one
    }
  }
  reply(*m, to, r.request_id, segments);
}

}  // namespace tw::bridge
