// The one-shot runner of Claude Code and Qoder: the blocking one-shot call with the task's
// launch settings, on the blocking pool.
#include "base/text/text.h"
#include "dispatch/blocking.h"
#include "dispatch/state.h"
#include "drivers/claude/claude.h"
#include "drivers/launch/launch.h"
#include "store/tasks.h"

namespace tw::claude {

namespace asio = boost::asio;

namespace {

struct ClaudeRun {
  CliKind kind = CliKind::kClaude;
  std::optional<std::string> configured_path;
  std::vector<store::EnvVar> env;
  ClaudeProviderLaunch launch;
  std::optional<agent_io::ProxyEnv> proxy;
};

// A fresh process without tools, its transcript removed.
std::string run_claude_family(const ClaudeRun& run, const std::string& folder, const std::string& prompt) {
  OneshotResult r = run_claude_oneshot(run.kind, run.configured_path, folder, run.env, prompt, run.launch, run.proxy);
  if (r.is_error.value_or(false)) {
    if (!r.result || helpers::trim_ascii(*r.result).empty()) throw AppError::internal("生成提交消息失败");
    throw AppError::internal("生成提交消息失败: " + std::string(helpers::trim_ascii(*r.result)));
  }
  return r.result.value_or("");
}

class ClaudeOneShot final : public driver::OneShotRunner {
 public:
  asio::awaitable<std::string> run_one_shot(dispatch::App& app, CliKind kind, std::optional<store::Task> task,
                                            std::string folder, std::string prompt) override {
    auto st = app.try_state<state::AppState>();
    ClaudeRun run;
    run.kind = kind;
    std::optional<agent_io::ProxyEnv> global;
    if (kind == CliKind::kClaude) global = send::global_proxy_for_send(app);
    {
      auto c = st->db->lock();
      run.configured_path = store::get_cli_path(*c, kind);
      run.env = store::get_env_vars(*c);
      if (kind == CliKind::kQoder) {
        run.launch = qoder_launch_options(task ? task->qoder_model : std::nullopt);
      } else {
        auto rows = store::load_model_providers(*c);
        if (task) {
          run.launch = resolve_claude_launch(task->model, task->provider_id, task->provider_model, rows);
          run.proxy = send::provider_proxy_env(rows, send::find_claude_provider(rows, task->provider_id),
                                               "claude-oauth", global);
        } else {
          run.launch = resolve_claude_launch(store::Model::kOpus, std::nullopt, std::nullopt, rows);
          run.proxy = send::provider_proxy_env(rows, nullptr, "claude-oauth", global);
        }
      }
    }
    auto oneshot = [run, folder, prompt] { return run_claude_family(run, folder, prompt); };
    co_return co_await dispatch::on_blocking(app, std::move(oneshot));
  }
};

}  // namespace

driver::OneShotRunner* ClaudeAgent::one_shot_runner() {
  static ClaudeOneShot runner;
  return &runner;
}

}  // namespace tw::claude
