// The Codex and OpenCode one-shots: a read-only `codex exec` child fed the prompt on its
// standard input, and a throw-away session on the folder's pooled OpenCode server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text/text.h"
#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/relay_settings.h"
#include "drivers/launch/cli_path.h"
#include "drivers/launch/provider_lookup.h"
#include "drivers/opencode/opencode.h"
#include "features/commit_message/commit_message.h"
#include "platform/platform.h"
#include "tasks/send/send.h"

namespace tw::commit_message {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kOneshotSessionTitle = "tarnwheel-commit-message-oneshot";

std::string trimmed_text(std::string_view bytes) { return std::string(helpers::trim_ascii(lossy_utf8(bytes))); }

}  // namespace

std::vector<std::string> collect_text_blocks(const Json& parts) {
  std::vector<std::string> out;
  if (!parts.is_array()) return out;
  for (const auto& p : parts) {
    if (!p.is_object()) continue;
    auto type = p.find("type");
    auto text = p.find("text");
    if (type == p.end() || !type->is_string() || *type != "text") continue;
    if (text == p.end() || !text->is_string()) continue;
    out.push_back(text->get<std::string>());
  }
  return out;
}

std::string join_text_blocks(const Json& parts) {
  std::string out;
  for (const auto& t : collect_text_blocks(parts)) out += t;
  return out;
}

Json opencode_oneshot_body(const std::optional<send::ModelSelection>& pair, std::string_view prompt) {
  Json body = Json::object();
  if (pair) body["model"] = {{"providerID", pair->provider_id}, {"modelID", pair->model_id}};
  body["parts"] = Json::array({{{"type", "text"}, {"text", std::string(prompt)}}});
  return body;
}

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
    codex::ensure_codex_relay(app, *st->db, codex::relay_options_from_store(*st->db));
  }
  const codex::CodexRelaySlot::Status relay = codex::codex_relay_status(app);
  const std::optional<uint16_t> relay_port = relay.port;
  const std::vector<std::string>& relay_catalog = relay.catalog;

  codex::CodexTaskSettings s;
  if (task) {
    s.codex_model = task->codex_model;
    s.codex_provider_id = task->codex_provider_id;
    s.codex_provider_model = task->codex_provider_model;
  }
  s.codex_effort = store::CodexEffort::kLow;
  s.codex_approval = store::CodexApproval::kFullAccess;
  codex::CodexLaunch launch = codex::resolve_codex_launch(s, rows, relay_port, relay_catalog);
  if (launch.responses_direct && !st->data_dir.empty()) {
    if (auto path = codex::write_codex_direct_catalog(st->data_dir, rows)) launch.model_catalog_json = path->string();
  }
  std::filesystem::path program = cli_path::resolve_cli_binary(
      "codex", configured ? std::optional<std::string_view>(*configured) : std::nullopt);

  CodexOneshot out;
  out.options.program = program.string();
  out.options.args = codex::codex_oneshot_args(launch);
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

Json opencode_oneshot_permission_rules() {
  // A tool the model asks for would wait for an answer nobody gives, for ever; a one-shot
  // only writes text, and its prompt holds a diff anyone who can push controls.
  return Json::array({{{"permission", "*"}, {"pattern", "*"}, {"action", "deny"}}});
}

asio::awaitable<std::string> run_opencode_oneshot(dispatch::App& app, std::optional<store::Task> task,
                                                  std::string folder, std::string prompt,
                                                  std::chrono::milliseconds limit) {
  auto st = app.try_state<state::AppState>();
  if (!st) throw AppError::internal("state not available");
  opencode::OpencodeServerEnv server_env;
  std::optional<send::ModelSelection> pair;
  {
    auto c = st->db->lock();
    if (task) {
      server_env = opencode::opencode_server_env(app, *c, *task);
      pair = send::provider_model_pair(task->opencode_provider_id, task->opencode_provider_model,
                                       task->opencode_model);
    } else {
      server_env.env = store::get_env_vars(*c);
      auto rows = store::load_model_providers(*c);
      server_env.proxy = send::task_provider_proxy_env(rows, std::nullopt, send::global_proxy_for_send(app));
    }
  }
  opencode::install(app);
  auto pool = app.try_state<opencode::OpencodePool>();
  if (!pool) throw AppError::internal("OpenCode 驱动未启动");
  opencode::OpencodeEndpoint endpoint =
      co_await pool->ensure_opencode_server(folder, std::move(server_env.env), std::move(server_env.proxy));
  while (!endpoint.base_url.empty() && endpoint.base_url.back() == '/') endpoint.base_url.pop_back();
  opencode::OpencodeClient client(co_await asio::this_coro::executor, endpoint);
  Json session_body = Json::object();
  session_body["title"] = std::string(kOneshotSessionTitle);
  session_body["permission"] = opencode_oneshot_permission_rules();
  const std::string session = co_await client.create_session(std::move(session_body));

  std::optional<Json> reply;
  std::exception_ptr failure;
  try {
    reply = co_await client.message_sync_within(session, opencode_oneshot_body(pair, prompt).dump(), limit);
    if (!reply) {
      // The turn goes on on the server until it is told to stop.
      try {
        co_await client.abort(session);
      } catch (const std::exception& e) {
        log_line("[opencode-oneshot]", std::string("中止临时 session ") + session + " 失败(非致命): " + e.what());
      }
      throw AppError::internal("生成提交消息超时");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The throw-away session goes whatever the message gave.
  try {
    co_await client.delete_session(session);
  } catch (const std::exception& e) {
    log_line("[opencode-oneshot]", std::string("清理临时 session ") + session + " 失败(非致命): " + e.what());
  }
  if (failure) std::rethrow_exception(failure);
  auto parts = reply->is_object() ? reply->find("parts") : reply->end();
  if (!reply->is_object() || parts == reply->end() || !parts->is_array()) {
    throw AppError::internal("解析 message 响应失败: 缺少 parts");
  }
  co_return join_text_blocks(*parts);
}

}  // namespace tw::commit_message
