// Codex in its own interactive interface (the TUI mode): the command line that resumes the
// task's thread, with the launch the app-server would get.
#include <boost/asio/awaitable.hpp>

#include <system_error>

#include "dispatch/state.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/relay_settings.h"
#include "drivers/launch/cli_path.h"
#include "drivers/launch/launch.h"
#include "drivers/launch/provider_lookup.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::codex {

namespace fs = std::filesystem;

platform::PtyCommand codex_tui_command(const std::string& program, const CodexLaunch& launch,
                                       const std::string& thread_id, const std::optional<fs::path>& codex_home,
                                       const std::optional<ProxySettings>& proxy,
                                       const std::vector<store::EnvVar>& user_env, const std::string& cwd) {
  platform::PtyCommand cmd;
  cmd.program = program;
  cmd.cwd = cwd;
  cmd.label = "codex";
  // A provider's endpoint, and the relay's, are the application's own provider, exactly
  // as the app-server is started: the built-in provider would send no key without a login.
  cmd.args = codex_launch_config_args(launch);
  if (cmd.args.empty()) {
    if (launch.relay_mode) cmd.args.insert(cmd.args.end(), {"-c", "requires_openai_auth=false"});
    if (launch.base_url && !launch.responses_direct && !launch.relay_mode) {
      cmd.args.insert(cmd.args.end(), {"-c", "openai_base_url=" + *launch.base_url});
    }
  }
  if (launch.model) cmd.args.insert(cmd.args.end(), {"-c", "model=" + *launch.model});
  cmd.args.insert(cmd.args.end(), {"-c", "model_reasoning_effort=" + launch.reasoning_effort});
  cmd.args.insert(cmd.args.end(), {"-c", "approval_policy=" + launch.approval_policy});
  cmd.args.insert(cmd.args.end(), {"-c", "sandbox_mode=" + launch.sandbox_mode});
  // After "--": a thread id never reads as an option.
  cmd.args.insert(cmd.args.end(), {"resume", "--", thread_id});

  for (const auto& v : user_env) cmd.env.emplace_back(v.key, v.value);
  if (launch.base_url) cmd.env.emplace_back("OPENAI_BASE_URL", *launch.base_url);
  if (launch.api_key) cmd.env.emplace_back("OPENAI_API_KEY", *launch.api_key);
  if (codex_home) cmd.env.emplace_back("CODEX_HOME", codex_home->string());
  for (auto& pair : agent_io::tui_proxy_env(proxy)) cmd.env.push_back(std::move(pair));
  return cmd;
}

boost::asio::awaitable<driver::TuiLaunch> CodexAgent::prepare_tui_launch(dispatch::App& app, state::AppState& st,
                                                                         store::Task task,
                                                                         store::Workspace workspace) {
  const int64_t task_id = task.id;
  // 1-2. A thread to resume (an empty one counts), and no turn under way.
  if (!task.codex_thread_id) throw AppError::invalid("任务还没有会话:先在对话里发送一条消息,再进入终端");
  // An id that would read as an option never reaches the command line.
  if (!task.codex_thread_id->empty() && task.codex_thread_id->front() == '-') {
    throw AppError::invalid("任务还没有会话:先在对话里发送一条消息,再进入终端");
  }
  if (task.status == store::TaskStatus::kRunning) throw AppError::invalid("任务正在运行:等当前轮次结束后再进入终端");
  // 3. The app-server gives the thread up.
  if (auto d = app.try_state<CodexDriver>()) co_await d->stop_codex_process(task_id);
  // 4-5. The relay, when the task's provider needs it.
  ensure_codex_relay(app, *st.db, relay_options_from_store(*st.db));
  const CodexRelaySlot::Status relay = codex_relay_status(app);
  // 6. Settings.
  std::vector<store::ModelProvider> rows;
  std::vector<store::EnvVar> env;
  CodexLaunch launch;
  std::optional<std::string> configured;
  {
    auto c = st.db->lock();
    rows = store::load_model_providers(*c);
    env = store::get_env_vars(*c);
    launch = resolve_codex_launch(settings_of(task), rows, relay.port, relay.catalog);
    if (launch.pin_model && launch.model &&
        (*launch.pin_model != task.codex_relay_pinned_model || *launch.model != task.codex_relay_placeholder)) {
      store::set_codex_relay_pins(*c, task_id, *launch.pin_model, *launch.model);
    }
    configured = store::get_cli_path(*c, store::CliKind::kCodex);
  }
  auto proxy = send::provider_proxy_env(rows, provider_lookup::find_enabled_provider(rows, task.codex_provider_id),
                                        "codex-oauth", send::global_proxy_for_send(app));
  // 7. The application's own provider lists its models from a catalog file.
  if (launch.responses_direct) {
    if (auto path = write_codex_direct_catalog(st.data_dir, rows)) launch.model_catalog_json = path->string();
  }
  // 8.
  std::optional<std::string_view> configured_view;
  if (configured) configured_view = *configured;
  std::string program = cli_path::resolve_cli_binary(codex::kCodexCli, configured_view).string();
  // 9. A relayed launch keeps its sessions in the relay's home, with the user's settings.
  std::optional<fs::path> home;
  if (launch.relay_mode && !st.data_dir.empty()) {
    home = st.data_dir / "codex-relay-home";
    std::error_code ec;
    fs::create_directories(*home, ec);
    try {
      sync_codex_relay_home(codex::codex_home_dir(), *home);
    } catch (const std::exception& e) {
      log_line("[codex-relay]", std::string("同步 MCP/技能/插件配置失败(非致命,继续用隔离目录): ") + e.what());
    }
  }
  // 10.
  std::string cwd = task.worktree_path ? *task.worktree_path : workspace.path;
  driver::TuiLaunch out;
  out.command = codex_tui_command(program, launch, *task.codex_thread_id, home, proxy, env, cwd);
  co_return out;
}

}  // namespace tw::codex
