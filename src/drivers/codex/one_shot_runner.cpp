// The Codex one-shot: a read-only `codex exec` child fed the prompt on its standard input,
// with the task's provider (through the local relay when the provider needs it).
#include "base/text/text.h"
#include "dispatch/blocking.h"
#include "dispatch/state.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/one_shot.h"
#include "drivers/codex/relay_settings.h"
#include "drivers/launch/cli_path.h"
#include "drivers/launch/launch.h"
#include "drivers/launch/provider_lookup.h"

namespace tw::codex {

namespace asio = boost::asio;

namespace {

std::string trimmed_text(std::string_view bytes) { return std::string(helpers::trim_ascii(lossy_utf8(bytes))); }

}  // namespace

CodexOneshot prepare_codex_oneshot(dispatch::App& app, const std::optional<store::Task>& task,
                                   const std::filesystem::path& folder) {
  auto st = app.try_state<state::AppState>();
  if (!st) throw AppError::internal("state not available");
  std::optional<std::string> configured;
  std::vector<store::ModelProvider> rows;
  std::vector<store::EnvVar> env_vars;
  {
    auto c = st->db->lock();
    configured = store::get_cli_path(*c, store::CliKind::kCodex);
    rows = store::load_model_providers(*c);
    env_vars = store::get_env_vars(*c);
  }
  std::optional<std::string> provider_id = task ? task->codex_provider_id : std::nullopt;
  const store::ModelProvider* provider = provider_lookup::find_enabled_provider(rows, provider_id);
  std::optional<agent_io::ProxyEnv> proxy =
      send::provider_proxy_env(rows, provider, "codex-oauth", send::global_proxy_for_send(app));

  // A provider that speaks only Chat Completions is reached through the local relay.
  if (provider && provider_lookup::provider_api_flavor(*provider) == provider_lookup::ProviderApiFlavor::kChatCompletions) {
    ensure_codex_relay(app, *st->db, relay_options_from_store(*st->db));
  }
  const CodexRelaySlot::Status relay = codex_relay_status(app);
  const std::optional<uint16_t> relay_port = relay.port;
  const std::vector<std::string>& relay_catalog = relay.catalog;

  CodexTaskSettings s;
  if (task) {
    s.codex_model = task->codex_model;
    s.codex_provider_id = task->codex_provider_id;
    s.codex_provider_model = task->codex_provider_model;
  }
  s.codex_effort = store::CodexEffort::kLow;
  s.codex_approval = store::CodexApproval::kFullAccess;
  CodexLaunch launch = resolve_codex_launch(s, rows, relay_port, relay_catalog);
  if (launch.responses_direct && !st->data_dir.empty()) {
    if (auto path = write_codex_direct_catalog(st->data_dir, rows)) launch.model_catalog_json = path->string();
  }
  std::filesystem::path program = cli_path::resolve_cli_binary(
      codex::kCodexCli, configured ? std::optional<std::string_view>(*configured) : std::nullopt);

  CodexOneshot out;
  out.options.program = program.string();
  out.options.args = codex_oneshot_args(launch);
  out.options.cwd = folder.string();
  platform::Environment env = platform::Environment::current();
  agent_io::apply_env_vars(env, env_vars);
  if (launch.api_key) env.set("OPENAI_API_KEY", *launch.api_key);
  agent_io::apply_proxy_env(env, proxy);
  out.options.env = std::move(env);
  out.options.in = platform::Stdio::kPipe;
  out.options.out = platform::Stdio::kPipe;
  out.options.err = platform::Stdio::kPipe;
  out.options.guard = app.try_state<platform::OrphanGuard>();
  return out;
}

std::string run_codex_oneshot(const CodexOneshot& run, std::string_view prompt, std::chrono::milliseconds limit) {
  platform::RunOutput r;
  try {
    r = platform::run_to_completion(run.options, limit, prompt, std::size_t{32} << 20,
                                    platform::TimeoutFrom::kInputClosed);
  } catch (const AppError& e) {
    const std::string prefix = "spawn " + run.options.program + ": ";
    if (e.kind() == AppError::Kind::kIo && e.text().starts_with(prefix)) {
      throw AppError::internal("spawn codex oneshot failed: " + e.text().substr(prefix.size()));
    }
    throw AppError::internal("codex oneshot io: " + std::string(e.text()));
  }
  if (r.timed_out) throw AppError::internal("生成提交消息超时");
  if (!r.status.success()) throw AppError::internal("codex oneshot 退出异常: " + trimmed_text(r.err));
  return trimmed_text(r.out);
}

namespace {

class CodexOneShot final : public driver::OneShotRunner {
 public:
  asio::awaitable<std::string> run_one_shot(dispatch::App& app, store::CliKind, std::optional<store::Task> task,
                                            std::string folder, std::string prompt) override {
    CodexOneshot run = prepare_codex_oneshot(app, task, folder);
    auto job = [run, prompt] { return run_codex_oneshot(run, prompt); };
    co_return co_await dispatch::on_blocking(app, std::move(job));
  }
};

}  // namespace

driver::OneShotRunner* CodexAgent::one_shot_runner() {
  static CodexOneShot runner;
  return &runner;
}

}  // namespace tw::codex
