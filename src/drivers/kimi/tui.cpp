// Kimi Code in its own interactive interface (the TUI mode): the command line that resumes
// the task's session, with the model's variables the agent process would get.
#include <cstdlib>

#include <boost/asio/awaitable.hpp>

#include "dispatch/state.h"
#include "drivers/kimi/cli.h"
#include "drivers/kimi/kimi.h"
#include "drivers/launch/cli_path.h"
#include "drivers/launch/launch.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::kimi {

platform::PtyCommand kimi_tui_command(const std::string& program, const EnvPairs& provider_env,
                                      const std::string& session_id, const std::optional<agent_io::ProxyEnv>& proxy,
                                      const std::vector<store::EnvVar>& user_env, const std::string& cwd) {
  platform::PtyCommand cmd;
  cmd.program = program;
  cmd.cwd = cwd;
  cmd.label = "kimi";
  // One argument: the id never reads as an option of its own.
  cmd.args = {"--session=" + session_id};
  for (const auto& v : user_env) cmd.env.emplace_back(v.key, v.value);
  for (const auto& pair : provider_env) cmd.env.push_back(pair);
  for (auto& pair : agent_io::tui_proxy_env(proxy)) cmd.env.push_back(std::move(pair));
  return cmd;
}

boost::asio::awaitable<driver::TuiLaunch> KimiAgent::prepare_tui_launch(dispatch::App& app, state::AppState& st,
                                                                        store::Task task, store::Workspace workspace) {
  // An id that would read as an option never reaches the command line.
  if (!task.kimi_session_id || task.kimi_session_id->empty() || task.kimi_session_id->front() == '-') {
    throw AppError::invalid("任务还没有会话:先在对话里发送一条消息,再进入终端");
  }
  if (task.status == store::TaskStatus::kRunning) throw AppError::invalid("任务正在运行:等当前轮次结束后再进入终端");
  if (!logged_in || !logged_in()) {
    throw AppError::invalid(
        "Kimi Code 未登录,请先在 设置 → 模型供应商 → Kimi OAuth → 登录。Kimi 要求在账户中配置好第三方供应商后才可选用。");
  }
  if (auto d = app.try_state<acp::AcpDriver>()) co_await d->stop_acp_process(task.id);
  std::vector<store::EnvVar> env;
  std::vector<store::ModelProvider> rows;
  std::optional<std::string> configured;
  {
    auto c = st.db->lock();
    env = store::get_env_vars(*c);
    rows = store::load_model_providers(*c);
    configured = store::get_cli_path(*c, store::CliKind::kKimi);
  }
  // No provider row of its own: the global proxy.
  auto proxy = send::global_proxy_for_send(app);
  // A provider's model gets its variables; a built-in one its thinking depth written.
  EnvPairs provider_env;
  if (task.kimi_model) provider_env = kimi_launch_env(rows, task.kimi_model, task.kimi_thinking, task.id);
  std::optional<std::string_view> configured_view;
  if (configured) configured_view = *configured;
  std::string program = cli_path::resolve_cli_binary(kimi::kKimiCli, configured_view).string();
  std::string cwd = task.worktree_path ? *task.worktree_path : workspace.path;
  driver::TuiLaunch out;
  out.command = kimi_tui_command(program, provider_env, *task.kimi_session_id, proxy, env, cwd);
  co_return out;
}

}  // namespace tw::kimi
