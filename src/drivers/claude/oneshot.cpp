// One non-interactive call of the CLI (commit messages): the prompt on standard input, one
// JSON result on standard output, nothing kept.
#include "drivers/claude/oneshot.h"

#include "base/core/core.h"
#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/claude/cli.h"
#include "drivers/claude/json_util.h"
#include "drivers/claude/session_files.h"
#include "drivers/launch/cli_path.h"
#include "platform/folders.h"

namespace tw::claude {

namespace fs = std::filesystem;
using namespace detail;

std::vector<std::string> build_claude_oneshot_args(std::string_view model) {
  // The prompt carries text that anyone who can push to the repository controls (a diff),
  // so the run gets no tools at all: no built-in tool, no MCP server, no bypass.
  return {"-p", "--model", std::string(model), "--tools", "", "--strict-mcp-config", "--output-format", "json"};
}

platform::Environment claude_oneshot_env(platform::Environment env, const std::vector<store::EnvVar>& vars,
                                         const ClaudeProviderLaunch& launch, const std::optional<ProxyEnv>& proxy) {
  apply_env_vars(env, vars);
  // Commit messages are short; the lowest effort is enough whatever the task uses.
  env.set("CLAUDE_CODE_EFFORT_LEVEL", "low");
  if (launch.base_url) env.set("ANTHROPIC_BASE_URL", *launch.base_url);
  if (launch.api_key) env.set(launch.api_key_style ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN", *launch.api_key);
  if (launch.opus_model) env.set("ANTHROPIC_DEFAULT_OPUS_MODEL", *launch.opus_model);
  if (launch.sonnet_model) env.set("ANTHROPIC_DEFAULT_SONNET_MODEL", *launch.sonnet_model);
  if (launch.haiku_model) env.set("ANTHROPIC_DEFAULT_HAIKU_MODEL", *launch.haiku_model);
  apply_proxy_env(env, proxy);
  return env;
}

namespace {

// Invalid UTF-8 sequences become U+FFFD instead of failing the call.
std::string lossy_utf8(std::string_view bytes) {
  return Json(std::string(bytes)).dump(-1, ' ', false, Json::error_handler_t::replace).substr(0);
}
std::string decode(std::string_view bytes) {
  if (platform::is_valid_utf8(bytes)) return std::string(bytes);
  Json s = tw::json::parse_limited<Json>(lossy_utf8(bytes), false);
  return s.is_string() ? s.get<std::string>() : std::string();
}
}  // namespace

OneshotResult parse_oneshot_output(std::string_view stdout_text) {
  std::string text(helpers::trim_ascii(decode(stdout_text)));
  Json doc;
  try {
    doc = tw::json::parse_limited<Json>(text);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("解析 claude 输出失败: ") + e.what());
  }
  if (!doc.is_object()) throw AppError::internal("解析 claude 输出失败: expected a JSON object");
  OneshotResult out;
  auto read_text = [&](const char* key) -> std::optional<std::string> {
    const Json* v = field(doc, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw AppError::internal(std::string("解析 claude 输出失败: invalid type for `") + key + "`");
    return v->get<std::string>();
  };
  out.result = read_text("result");
  out.session_id = read_text("session_id");
  if (const Json* v = field(doc, "is_error"); v && !v->is_null()) {
    if (!v->is_boolean()) throw AppError::internal("解析 claude 输出失败: invalid type for `is_error`");
    out.is_error = v->get<bool>();
  }
  return out;
}

OneshotResult run_claude_oneshot(CliKind kind, const std::optional<std::string>& configured_path,
                                 const std::string& cwd, const std::vector<store::EnvVar>& env,
                                 std::string_view prompt, const ClaudeProviderLaunch& launch,
                                 const std::optional<ProxyEnv>& proxy, std::chrono::milliseconds limit) {
  std::optional<std::string_view> configured;
  if (configured_path) configured = *configured_path;
  fs::path program = cli_path::resolve_cli_binary(claude::cli_of(kind), configured);
  platform::SpawnOptions opts;
  opts.program = program.string();
  opts.args = build_claude_oneshot_args(launch.model);
  opts.env = claude_oneshot_env(platform::Environment::current(), env, launch, proxy);
  opts.cwd = cwd;
  opts.in = platform::Stdio::kPipe;
  platform::RunOutput run;
  try {
    // The limit is for the CLI's answer: it starts once the whole prompt is written.
    run = platform::run_to_completion(opts, limit, prompt, std::size_t{32} << 20,
                                      platform::TimeoutFrom::kInputClosed);
  } catch (const AppError& e) {
    std::string prefix = "spawn " + opts.program + ": ";
    if (e.kind() == AppError::Kind::kIo && e.text().starts_with(prefix)) {
      throw AppError::internal("spawn claude oneshot failed: " + e.text().substr(prefix.size()));
    }
    throw AppError::internal("claude oneshot io: " + std::string(e.text()));
  }
  // The CLI keeps a transcript of every run, failed ones included; a one-shot leaves none.
  std::optional<OneshotResult> parsed;
  try {
    parsed = parse_oneshot_output(run.out);
  } catch (const AppError&) {
    // Output that is not the one-shot's answer names no transcript to remove.
  }
  if (parsed && parsed->session_id) remove_oneshot_transcript(kind == CliKind::kQoder, cwd, *parsed->session_id);
  if (run.timed_out) throw AppError::internal("生成提交消息超时");
  if (!run.status.success()) {
    std::string why(helpers::trim_ascii(decode(run.err)));
    // An API failure comes as the JSON result on standard output, with nothing on
    // standard error: its text is the reason.
    if (why.empty() && parsed && parsed->result) why = helpers::trim_ascii(*parsed->result);
    if (why.empty()) why = helpers::trim_ascii(decode(run.out));
    throw AppError::internal("claude oneshot 退出异常: " + why);
  }
  if (!parsed) return parse_oneshot_output(run.out);  // throws the parse error
  return *parsed;
}

void remove_oneshot_transcript(bool qoder, const std::string& cwd, const std::string& session_id) {
  try {
    std::error_code ec;
    fs::remove(session::claude_session_transcript_path(qoder, cwd, session_id), ec);
  } catch (const std::exception&) {
    // A session id that cannot name a file names no transcript to remove.
  }
}

}  // namespace tw::claude
