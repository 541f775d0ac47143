// OpenCode in its own interactive interface (the TUI mode): the command line that opens
// the task's session in the database the folder's server uses.
#include <boost/asio/awaitable.hpp>

#include "dispatch/state.h"
#include "drivers/launch/cli_path.h"
#include "drivers/launch/launch.h"
#include "drivers/opencode/cli.h"
#include "drivers/opencode/opencode.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::opencode {

std::optional<std::string> provider_model_text(const std::optional<send::ModelSelection>& selection) {
  if (!selection) return std::nullopt;
  return selection->provider_id + "/" + selection->model_id;
}

platform::PtyCommand opencode_tui_command(const std::string& program, const std::optional<std::string>& model,
                                          const std::optional<std::string>& agent, const std::string& session_id,
                                          const std::filesystem::path& db_path,
                                          const std::filesystem::path& config_dir,
                                          const std::optional<agent_io::ProxyEnv>& proxy,
                                          const std::vector<store::EnvVar>& user_env, const std::string& cwd) {
  platform::PtyCommand cmd;
  cmd.program = program;
  cmd.cwd = cwd;
  cmd.label = "opencode";
  if (model) cmd.args.insert(cmd.args.end(), {"--model", *model});
  if (agent) cmd.args.insert(cmd.args.end(), {"--agent", *agent});
  // One argument: the id never reads as an option of its own.
  cmd.args.push_back("--session=" + session_id);
  for (const auto& v : user_env) cmd.env.emplace_back(v.key, v.value);
  cmd.env.emplace_back("XDG_CONFIG_HOME", config_dir.string());
  cmd.env.emplace_back("OPENCODE_DB", db_path.string());
  for (auto& pair : agent_io::tui_proxy_env(proxy)) cmd.env.push_back(std::move(pair));
  return cmd;
}

boost::asio::awaitable<driver::TuiLaunch> OpencodeAgent::prepare_tui_launch(dispatch::App& app, state::AppState& st,
                                                                            store::Task task,
                                                                            store::Workspace workspace) {
  // An id that would read as an option never reaches the command line.
  if (!task.opencode_session_id || task.opencode_session_id->empty() || task.opencode_session_id->front() == '-') {
    throw AppError::invalid("任务还没有会话:先在对话里发送一条消息,再进入终端");
  }
  if (task.status == store::TaskStatus::kRunning) throw AppError::invalid("任务正在运行:等当前轮次结束后再进入终端");
  // The folder's server keeps running: both open the same session database.
  OpencodeServerEnv server_env;
  std::optional<std::string> configured;
  {
    auto c = st.db->lock();
    server_env = opencode_server_env(app, *c, task);
    configured = store::get_cli_path(*c, store::CliKind::kOpencode);
  }
  std::optional<std::string_view> configured_view;
  if (configured) configured_view = *configured;
  std::string program =
      cli_path::resolve_cli_binary(opencode::kOpencodeCli, configured_view).string();
  std::string cwd = task.worktree_path ? *task.worktree_path : workspace.path;
  auto model = provider_model_text(
      send::provider_model_pair(task.opencode_provider_id, task.opencode_provider_model, task.opencode_model));
  driver::TuiLaunch out;
  out.command = opencode_tui_command(program, model, task.opencode_agent, *task.opencode_session_id,
                                     opencode_db_path(st.data_dir, opencode_dir_key(cwd)),
                                     opencode_config_dir(st.data_dir), server_env.proxy, server_env.env, cwd);
  co_return out;
}

}  // namespace tw::opencode
