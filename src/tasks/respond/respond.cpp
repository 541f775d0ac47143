// The answer commands: the task's registered driver answers its prompt; a family no driver
// serves in this build is refused by name.
#include "tasks/respond/respond.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "session/emitter.h"
#include "store/enums.h"
#include "store/permission_answers.h"
#include "store/tasks.h"

namespace tw::respond {

namespace asio = boost::asio;
using store::CliKind;

// ---------------------------------------------------------------------------------------
// Pure pieces

bool is_allow_behavior(std::string_view behavior) { return behavior == "allow" || behavior == "allow_always"; }

// ---------------------------------------------------------------------------------------
// Delivery

namespace {

std::shared_ptr<state::AppState> app_state(dispatch::App& app) {
  auto st = app.try_state<state::AppState>();
  if (!st || !st->db) throw AppError::internal("AppState 不可用");
  return st;
}

store::Task load_task(state::AppState& st, int64_t task_id) {
  auto c = st.db->lock();
  return store::get_task(*c, task_id);
}

// The option of that id among those the prompt offered (an ACP agent's `options`): its kind
// and name are kept with the answer. An id the prompt did not offer keeps none.
void take_chosen_option(store::PermissionAnswerRecord& r, const Json& prompt,
                        std::string_view option_id) {
  auto input = prompt.find("input");
  if (input == prompt.end() || !input->is_object()) return;
  auto options = input->find("options");
  if (options == input->end() || !options->is_array()) return;
  auto text = [](const Json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (const auto& o : *options) {
    if (!o.is_object() || text(o, "optionId") != option_id) continue;
    r.option_kind = text(o, "kind");
    r.option_name = text(o, "name");
    return;
  }
}

// The prompt being answered, as the window was told it: the answer is kept from it. Read
// before the answer goes out, as the agent's confirmation takes the prompt off the list.
std::optional<store::PermissionAnswerRecord> asked_permission(
    dispatch::App& app, int64_t task_id, std::string_view request_id,
    const std::optional<std::string>& option_id) {
  auto emitter = app.try_state<session::TaskEventEmitter>();
  if (!emitter) return std::nullopt;
  for (const auto& text : emitter->waiting_prompts().of(std::to_string(task_id))) {
    const Json e = Json::parse(text, nullptr, false);
    if (!e.is_object() || e.value("kind", "") != "permission_request" ||
        e.value("request_id", "") != request_id) {
      continue;
    }
    store::PermissionAnswerRecord r;
    r.task_id = task_id;
    r.tool_name = e.value("tool_name", "");
    if (auto it = e.find("tool_use_id"); it != e.end() && it->is_string())
      r.tool_use_id = it->get<std::string>();
    if (option_id) take_chosen_option(r, e, *option_id);
    return r;
  }
  return std::nullopt;
}

// Kept after the agent has its answer: a failed write costs the note in a reloaded history,
// never the answer.
void keep_permission_answer(state::AppState& st, store::PermissionAnswerRecord r,
                            const std::string& behavior) {
  r.behavior = is_allow_behavior(behavior) ? behavior : "deny";
  r.answered_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  try {
    auto c = st.db->lock();
    store::insert_permission_answer(*c, r);
  } catch (const std::exception& e) {
    log_line("[respond_permission]",
             "answer of task " + std::to_string(r.task_id) + " not kept: " + e.what());
  }
}

}  // namespace

asio::awaitable<void> respond_permission_inner(dispatch::App& app, int64_t task_id, std::string request_id,
                                               std::string behavior, std::optional<std::string> message,
                                               std::optional<std::string> plan_next_mode,
                                               std::optional<std::string> option_id) {
  // The plan mode is switched by the window itself; the option id serves ACP families.
  auto st = app_state(app);
  const CliKind family = load_task(*st, task_id).cli_kind;
  if (auto d = driver::find_driver(app, family)) {
    // Named objects: a temporary passed by value to a coroutine is destroyed twice by the
    // compiler we build with.
    driver::TaskRef task{task_id, family};
    driver::PermissionAnswer answer{request_id, behavior, message, option_id};
    // A plan's approval is worded by the window as a note of its own, which a kept answer
    // does not hold; an option chosen from the agent's list is kept with the answer.
    auto asked =
        plan_next_mode ? std::nullopt : asked_permission(app, task_id, request_id, option_id);
    co_await d->answer_permission(app, task, std::move(answer));
    if (asked && asked->tool_name != "ExitPlanMode")
      keep_permission_answer(*st, std::move(*asked), behavior);
    co_return;
  }
  throw driver::answer_unavailable(family);
}

asio::awaitable<void> answer_question_inner(dispatch::App& app, int64_t task_id, std::string request_id,
                                            Json questions, Json answers) {
  auto st = app_state(app);
  const CliKind family = load_task(*st, task_id).cli_kind;
  if (auto d = driver::find_driver(app, family)) {
    driver::TaskRef task{task_id, family};
    co_await d->answer_question(app, task, request_id, questions, answers);
    co_return;
  }
  throw driver::answer_unavailable(family);
}

asio::awaitable<void> discuss_question_inner(dispatch::App& app, int64_t task_id, std::string request_id,
                                             Json questions, Json selected) {
  auto st = app_state(app);
  const CliKind family = load_task(*st, task_id).cli_kind;
  if (auto d = driver::find_driver(app, family)) {
    driver::TaskRef task{task_id, family};
    co_await d->discuss_question(app, task, request_id, questions, selected);
    co_return;
  }
  throw driver::answer_unavailable(family);
}

// ---------------------------------------------------------------------------------------
// Commands

void register_commands(dispatch::Dispatcher& d) {
  register_pending_commands(d);
  d.on_async("respond_permission", [](dispatch::Args& a) -> dispatch::AsyncBody {
    const int64_t task_id = a.integer("taskId");
    std::string request_id = a.text("requestId");
    std::string behavior = a.text("behavior");
    auto message = a.opt_text("message");
    auto plan_next_mode = a.opt_text("planNextMode");
    if (plan_next_mode) {
      try {
        (void)store::enum_from_str<store::PermissionMode>(*plan_next_mode);
      } catch (const std::exception& e) {
        throw dispatch::ArgError("invalid args `planNextMode` for command `respond_permission`: " +
                                 std::string(e.what()));
      }
    }
    auto option_id = a.opt_text("optionId");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<Json> {
      co_await respond_permission_inner(*app, task_id, request_id, behavior, message, plan_next_mode, option_id);
      co_return Json(nullptr);
    };
  });
  d.on_async("answer_question", [](dispatch::Args& a) -> dispatch::AsyncBody {
    const int64_t task_id = a.integer("taskId");
    std::string request_id = a.text("requestId");
    Json questions = a.value("questions");
    Json answers = a.value("answers");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<Json> {
      co_await answer_question_inner(*app, task_id, request_id, questions, answers);
      co_return Json(nullptr);
    };
  });
  d.on_async("discuss_question", [](dispatch::Args& a) -> dispatch::AsyncBody {
    const int64_t task_id = a.integer("taskId");
    std::string request_id = a.text("requestId");
    Json questions = a.value("questions");
    Json selected = a.value("selected");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<Json> {
      co_await discuss_question_inner(*app, task_id, request_id, questions, selected);
      co_return Json(nullptr);
    };
  });
}

}  // namespace tw::respond
