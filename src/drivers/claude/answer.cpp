// Answers to Claude Code and Qoder prompts. A prompt is answered only when the task's live
// process holds exactly that request; the status turns running only for an answer that
// will be written, and a write that fails leaves the status to the process's end (or to
// `error` when the process is already gone), never running without a process. A write
// that does not finish in time ends the process: the agent never acts on a half-sent answer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/state.h"
#include "drivers/claude/claude.h"
#include "drivers/driver/replies.h"
#include "drivers/launch/launch.h"
#include "store/tasks.h"

namespace tw::claude {

using store::TaskStatus;

Json claude_permission_response(std::string_view request_id, std::string_view behavior,
                                const std::optional<std::string>& message, const Json& input) {
  if (behavior == "allow" || behavior == "allow_always") return claude_allow_response(request_id, input);
  return claude_deny_response(request_id, message ? std::string_view(*message) : std::string_view("用户拒绝"));
}

namespace {

enum class PromptKind { kPermission, kQuestion };

std::shared_ptr<state::AppState> app_state(dispatch::App& app) {
  auto st = app.try_state<state::AppState>();
  if (!st || !st->db) throw AppError::internal("AppState 不可用");
  return st;
}

void emit_display(dispatch::App& app, int64_t task_id, session::DisplayEvent event) {
  std::string id = std::to_string(task_id);
  if (auto emitter = app.try_state<session::TaskEventEmitter>()) {
    emitter->emit_task_event(id, std::move(event));
    return;
  }
  try {
    app.events().emit("event/" + id, session::display_event_to_value(event));
  } catch (const std::exception& e) {
    log_line("[respond]", std::string("event not sent: ") + e.what());
  }
}

void store_status(state::AppState& st, int64_t task_id, TaskStatus status) {
  auto c = st.db->lock();
  store::set_task_status(*c, task_id, status);
}

std::chrono::steady_clock::duration answer_write_timeout(dispatch::App& app) {
  if (auto s = app.try_state<AnswerSettings>()) return s->answer_write_timeout;
  return AnswerSettings{}.answer_write_timeout;
}

// Writes the answer line, waiting at most `limit`. False when the time ran out: the write
// is then still pending (it ends with an error once the process is gone); its own error
// is rethrown.
asio::awaitable<bool> write_within(std::shared_ptr<ClaudeDriver> driver, int64_t task_id, Json line,
                                   std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(ex, 1);
  asio::co_spawn(
      ex,
      [driver, task_id, line = std::move(line)]() -> asio::awaitable<void> {
        co_await driver->claude_write_line(task_id, line);
      },
      [done](std::exception_ptr e) { done->try_send(boost::system::error_code{}, e); });
  asio::steady_timer timer(ex, limit);
  auto first = co_await (done->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return false;
  if (auto e = std::get<0>(first)) std::rethrow_exception(e);
  co_return true;
}

// Whether the pending interaction is the prompt `request_id` of the given kind.
bool holds(const ClaudeProcess& p, PromptKind kind, const std::string& request_id) {
  if (!p.pending_interaction) return false;
  if (kind == PromptKind::kPermission) {
    const auto* perm = std::get_if<PermissionRequestPending>(&*p.pending_interaction);
    return perm && perm->request_id == request_id;
  }
  const auto* q = std::get_if<AskUserQuestionPending>(&*p.pending_interaction);
  return q && q->request_id == request_id;
}

// A registered process has its turn marked running: its reader ends the turn, or marks it
// failed as the process goes. Without one nothing will, so a status still running ends in
// error here.
void settle_if_gone(dispatch::App& app, state::AppState& st, ClaudeDriver& driver, int64_t task_id) {
  if (driver.procs().contains(task_id)) return;
  bool settled = false;
  try {
    auto c = st.db->lock();
    if (store::get_task(*c, task_id).status == TaskStatus::kRunning) {
      store::set_task_status(*c, task_id, TaskStatus::kError);
      settled = true;
    }
  } catch (const std::exception& e) {
    log_line("[respond]", "task " + std::to_string(task_id) + ": status not settled: " + e.what());
  }
  if (settled) state::emit_task_status(app.events(), task_id, TaskStatus::kError);
}

// The answer did not reach the agent in time. The agent must not go on without it, so its
// process is ended (unless another launch has taken its place meanwhile); the prompt is
// closed everywhere as refused, the turn ends in error, and the answer fails.
asio::awaitable<void> give_up_answer(dispatch::App& app, state::AppState& st, ClaudeDriver& driver,
                                     int64_t task_id, uint64_t launch_id, CliKind family, PromptKind kind,
                                     const std::string& request_id) {
  bool same = false;
  driver.procs().with_task(task_id, [&](ClaudeProcess& p) { same = p.launch_id == launch_id; });
  if (same) co_await driver.stop_claude_process(task_id);
  const std::string product = send::family_product(family);
  log_line("[respond]", "task " + std::to_string(task_id) + ": answer " + request_id + " not read by " + product +
                            " in time; process ended");
  emit_display(app, task_id,
               driver::reply_with_value(request_id, kind == PromptKind::kPermission ? "deny" : "cancel"));
  emit_display(app, task_id,
               session::ev::SystemNote{"应答未能送达 " + product + "（写入超时），已结束其进程；请重新发送消息",
                                       std::string("error")});
  emit_display(app, task_id, session::ev::Result{true});
  try {
    store_status(st, task_id, TaskStatus::kError);
  } catch (const std::exception& e) {
    log_line("[respond]", "task " + std::to_string(task_id) + ": status not settled: " + e.what());
  }
  state::emit_task_status(app.events(), task_id, TaskStatus::kError);
  throw AppError::internal(product + " 应答写入超时");
}

// One answer to a prompt. `line` builds the answer from the prompt's recorded tool input
// (a question has none: null). Without a live process a permission answer only closes the
// prompt in the window, and a question answer fails with "no live process"; with one that
// does not hold this prompt, nothing is written and the prompt is closed.
asio::awaitable<void> answer_prompt(dispatch::App& app, int64_t task_id, CliKind family,
                                    const std::string& request_id, PromptKind kind,
                                    const std::function<Json(const Json& input)>& line,
                                    session::DisplayEvent resolved) {
  auto st = app_state(app);
  auto driver = app.try_state<ClaudeDriver>();
  bool live = false;
  bool pending = false;
  if (driver) {
    live = driver->procs().with_task(task_id, [&](ClaudeProcess& p) { pending = holds(p, kind, request_id); });
  }
  if (!live && kind == PromptKind::kQuestion) throw AppError::internal("no live process");
  if (!pending) {
    emit_display(app, task_id, std::move(resolved));
    co_return;
  }

  store_status(*st, task_id, TaskStatus::kRunning);
  state::emit_task_status(app.events(), task_id, TaskStatus::kRunning);

  // Taken under the registry lock, so two answers to one prompt write one line.
  bool taken = false;
  uint64_t launch_id = 0;
  Json input;
  driver->procs().with_task(task_id, [&](ClaudeProcess& p) {
    if (!holds(p, kind, request_id)) return;
    if (const auto* perm = std::get_if<PermissionRequestPending>(&*p.pending_interaction))
      input = *perm->input;
    p.pending_interaction.reset();
    p.turn_state = TurnState::kRunning;
    launch_id = p.launch_id;
    taken = true;
  });
  if (taken) {
    bool in_time = true;
    try {
      in_time = co_await write_within(driver, task_id, line(input), answer_write_timeout(app));
    } catch (...) {
      settle_if_gone(app, *st, *driver, task_id);
      throw;
    }
    if (!in_time) co_await give_up_answer(app, *st, *driver, task_id, launch_id, family, kind, request_id);
  } else {
    // The process ended between the look and the take, and its reader may have settled the
    // turn before the running mark above.
    settle_if_gone(app, *st, *driver, task_id);
  }
  emit_display(app, task_id, std::move(resolved));
}

}  // namespace

asio::awaitable<void> ClaudeAgent::answer_permission(dispatch::App& app, driver::TaskRef task,
                                                     driver::PermissionAnswer answer) {
  const std::function<Json(const Json&)> line = [&](const Json& input) {
    return claude_permission_response(answer.request_id, answer.behavior, answer.message, input);
  };
  session::DisplayEvent resolved = driver::reply_with_value(answer.request_id, answer.behavior);
  co_await answer_prompt(app, task.task_id, task.family, answer.request_id, PromptKind::kPermission, line,
                         std::move(resolved));
}

asio::awaitable<void> ClaudeAgent::answer_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                                   Json questions, Json answers) {
  const std::function<Json(const Json&)> line = [&](const Json&) {
    return claude_answer_response(request_id, questions, answers);
  };
  session::DisplayEvent resolved = driver::reply_with_answers(request_id, answers);
  co_await answer_prompt(app, task.task_id, task.family, request_id, PromptKind::kQuestion, line,
                         std::move(resolved));
}

asio::awaitable<void> ClaudeAgent::discuss_question(dispatch::App& app, driver::TaskRef task,
                                                    std::string request_id, Json questions, Json selected) {
  const std::function<Json(const Json&)> line = [&](const Json&) {
    return claude_deny_response(request_id, driver::discuss_clarify_text(questions, selected));
  };
  session::DisplayEvent resolved = driver::reply_with_value(request_id, "discuss");
  co_await answer_prompt(app, task.task_id, task.family, request_id, PromptKind::kQuestion, line,
                         std::move(resolved));
}

}  // namespace tw::claude
