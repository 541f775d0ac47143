// One user turn of a dsh task, from the task's status to the accepted prompt. The turn's
// output and its end arrive on the dsh driver's event streams.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/agent_io/checkpoint.h"
#include "drivers/dsh/dsh.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::dsh {

namespace asio = boost::asio;
using Json = nlohmann::json;
using store::TaskStatus;

namespace {

void emit_display(dispatch::App& app, int64_t task_id, session::DisplayEvent event) {
  if (auto emitter = app.try_state<session::TaskEventEmitter>()) emitter->emit_task_event(std::to_string(task_id), std::move(event));
}

// The send failed after the turn was shown running: the task ends in error with the
// reason in the conversation.
void report_failure(dispatch::App& app, state::AppState& st, int64_t task_id, const std::string& text) {
  agent_io::fail_shown_send(*st.db, app.events(), task_id, [&] {
    emit_display(app, task_id, session::ev::SystemNote{text, std::string("error")});
    emit_display(app, task_id, session::ev::Result{true});
  }, app.io().get_executor());
}

// The payloads are built outside the coroutine: braced JSON literals inside one trip a
// code-generation fault of the compiler.
Json create_payload(const std::string& cwd, const std::string& preset) {
  return Json{{"cwd", cwd}, {"agentPreset", preset}};
}
Json select_model_payload(const std::string& session, const std::string& provider, const std::string& model) {
  return Json{{"sessionId", session}, {"provider", provider}, {"model", model}};
}
Json prompt_payload(const std::string& session, Json content) {
  return Json{{"sessionId", session}, {"mode", "queue"}, {"content", std::move(content)}};
}

}  // namespace

asio::awaitable<driver::TuiLaunch> DshAgent::prepare_tui_launch(dispatch::App&, state::AppState&,
                                                                store::Task, store::Workspace) {
  throw AppError::invalid("DeepSeek Harness 使用 RPC 模式，不提供 TarnWhel 内嵌 TUI");
  co_return driver::TuiLaunch{};
}

asio::awaitable<void> DshAgent::send_turn(dispatch::App& app, state::AppState& st, driver::TaskRef ref,
                                          const std::vector<session::MessagePart>& parts,
                                          const std::vector<session::DisplaySegment>&,
                                          std::optional<uint32_t> user_ordinal) {
  const int64_t task_id = ref.task_id;
  // 1. The task, its working folder, and running. A failure after the status was written
  //    puts the earlier status back: no task stays running without a turn. A task already
  //    running keeps its status: the turn under way refuses this one and settles it.
  agent_io::RunningMark mark(*st.db, app.events(), task_id, agent_io::RunningBefore::kTurnOwnsIt, "[send]");
  store::Task task;
  std::string cwd;
  {
    auto c = st.db->lock();
    task = store::get_task(*c, task_id);
    std::optional<std::string> workspace_path;
    for (const auto& w : store::list_workspaces(*c)) {
      if (w.id == task.workspace_id) workspace_path = w.path;
    }
    if (!workspace_path) throw AppError::not_found("workspace");
    cwd = task.worktree_path.value_or(*workspace_path);
    mark.mark(*c, task.status);
    store::touch_task_activity(*c, task_id);
  }
  // 2. Without the driver there is nothing to run the turn: the mark puts the status back.
  auto driver = app.try_state<DshDriver>();
  if (!driver) throw AppError::internal("AppState 不可用");
  // 3-4. Shown running; from here a failure ends the turn in error. The checkpoint of the
  //    message reports its own failures.
  mark.show();
  mark.hand_over();
  co_await agent_io::capture_send_checkpoint(app, *st.db, st.data_dir, task_id, cwd, user_ordinal);

  std::shared_ptr<std::atomic<bool>> running, failed;
  bool refused = false;
  try {
    // 5-6. A preset, and the server.
    if (!task.dsh_preset) throw AppError::invalid("请先为 DeepSeek Harness 选择 Agent 预设");
    auto instance = co_await driver->ensure_dsh_web();

    // 7-8. The task's session, made on first use.
    std::optional<std::string> session;
    {
      auto c = st.db->lock();
      session = load_dsh_session_id(*c, task_id);
    }
    if (!session) {
      auto reply = co_await dsh_rpc(instance->port, "session.create",
                                         create_payload(cwd, *task.dsh_preset));
      if (!reply.ok) throw AppError::invalid(reply.error);
      const Json* id = reply.value->is_object() && reply.value->contains("sessionId")
                           ? &(*reply.value)["sessionId"]
                           : nullptr;
      if (id == nullptr || !id->is_string()) throw AppError::internal("dsh session.create 响应缺 sessionId");
      session = id->get<std::string>();
      {
        auto c = st.db->lock();
        save_dsh_session_id(*c, task_id, *session);
      }
      emit_display(app, task_id, session::ev::Init{*session});
      co_await driver->apply_dsh_permission(instance, *session, task_id, task.dsh_permission);
    }

    // 9-11. Routed to this task; one turn at a time.
    bind_dsh_session_task(instance->sessions, *session, task_id);
    if (instance->turn_is_running(task_id)) {
      // Refused without a trace: the running turn settles the status.
      refused = true;
      throw AppError::invalid("DeepSeek Harness 当前仍有一轮在运行");
    }
    failed = instance->turn_flag(false, task_id);
    running = instance->turn_flag(true, task_id);
    failed->store(false);
    instance->set_turn_ordinal(task_id, user_ordinal);
    running->store(true);

    // 12. The model, with its provider written into dsh first.
    if (task.dsh_model) {
      auto split = split_dsh_model(*task.dsh_model);
      if (!split) throw AppError::invalid("dsh 模型标识「" + *task.dsh_model + "」格式不正确，请重新选择");
      std::optional<store::ModelProvider> provider;
      {
        auto c = st.db->lock();
        for (auto& row : store::load_model_providers(*c)) {
          if (row.id == split->first) provider = std::move(row);
        }
      }
      if (!provider) throw AppError::invalid("TarnWheel 供应商「" + split->first + "」不存在，请重新选择");
      if (!dsh_provider_entry(*provider)) {
        throw AppError::invalid("TarnWheel 供应商「" + provider->name + "」未启用或未配置 API Key/接口地址");
      }
      std::string slug = co_await driver->push_dsh_provider(instance, *provider);
      auto reply = co_await dsh_rpc(instance->port, "session.selectModel",
                                         select_model_payload(*session, slug, split->second));
      if (!reply.ok) throw AppError::invalid("dsh 选择模型失败(session.selectModel): " + reply.error);
    }

    // 13-14. The prompt.
    auto reply = co_await dsh_rpc(
        instance->port, "session.prompt",
        prompt_payload(*session, dsh_prompt_content(parts)));
    if (!reply.ok) throw AppError::invalid(reply.error);
  } catch (const std::exception& e) {
    if (refused) throw;
    if (running) running->store(false);
    if (failed) failed->store(false);
    report_failure(app, st, task_id, e.what());
    throw;
  }
}

}  // namespace tw::dsh
