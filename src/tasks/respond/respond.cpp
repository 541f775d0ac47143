// The answer commands: the task's registered driver answers its prompt; a family no driver
// serves in this build is refused by name.
#include "tasks/respond/respond.h"

#include "base/core/core.h"
#include "dispatch/state.h"
#include "store/enums.h"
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


}  // namespace

asio::awaitable<void> respond_permission_inner(dispatch::App& app, int64_t task_id, std::string request_id,
                                               std::string behavior, std::optional<std::string> message,
                                               std::optional<std::string> plan_next_mode,
                                               std::optional<std::string> option_id) {
  // The plan mode is switched by the window itself; the option id serves ACP families.
  (void)plan_next_mode;
  auto st = app_state(app);
  const CliKind family = load_task(*st, task_id).cli_kind;
  if (auto d = driver::find_driver(app, family)) {
    // Named objects: a temporary passed by value to a coroutine is destroyed twice by the
    // compiler we build with.
    driver::TaskRef task{task_id, family};
    driver::PermissionAnswer answer{request_id, behavior, message, option_id};
    co_await d->answer_permission(app, task, std::move(answer));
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
