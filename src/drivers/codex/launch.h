// How a Codex app-server is reached and spoken to: the launch decided per task (own
// login, a provider's Responses URL, or the relay), its command line and environment,
// the JSON-RPC lines of the link, and the parameters of the handshake, thread and turn.
// Pure functions; included through codex.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/agent_io/agent_io.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "session/display_event.h"
#include "session/segments.h"
#include "store/enums.h"
#include "store/providers.h"
#include "store/settings.h"

namespace tw::codex {

// Sub-agent thread id → the tool-use id of the collaboration call that started it.
using SubAgentThreads = std::map<std::string, std::string, std::less<>>;

// ---------------------------------------------------------------------------------------
// Launch resolution

struct RelayModelMismatch {
  std::string provider_name;
  std::string requested_model;
  std::string actual_model;
  bool operator==(const RelayModelMismatch&) const = default;
};

struct CodexLaunch {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> model_catalog_json;
  std::optional<std::string> pin_model;
  std::optional<RelayModelMismatch> mismatch;
  std::string reasoning_effort = "medium";
  std::string approval_policy = "on-request";
  std::string sandbox_mode = "workspace-write";
  bool relay_mode = false;
  bool responses_direct = false;
  bool operator==(const CodexLaunch&) const = default;
};

// The placeholders the relay hands Codex when its login provider lists no models.
inline const std::vector<std::string> kRelayPlaceholders = {"gpt-5.5", "gpt-5.4", "gpt-5.4-mini", "gpt-5.4-nano"};

struct CodexTaskSettings {
  std::optional<std::string> codex_model;
  std::optional<std::string> codex_provider_id;
  std::optional<std::string> codex_provider_model;
  store::CodexEffort codex_effort = store::CodexEffort::kMedium;
  store::CodexApproval codex_approval = store::CodexApproval::kAuto;
  std::optional<std::string> codex_relay_pinned_model;
  std::optional<std::string> codex_relay_placeholder;
};

// Decides how the task's Codex reaches its model. Throws AppError::invalid naming the
// provider when it offers only Chat Completions and the relay does not run (Codex cannot
// speak Chat Completions, so sending it there could only fail), and when the task names a
// provider that is gone, switched off or lacks its key or address (its turn would go to
// Codex's own login instead, another account).
CodexLaunch resolve_codex_launch(const CodexTaskSettings& task, const std::vector<store::ModelProvider>& providers,
                                 std::optional<uint16_t> relay_port, const std::vector<std::string>& relay_catalog);
std::pair<std::string, bool> provider_model_to_placeholder(const std::vector<std::string>& catalog,
                                                           const std::vector<std::string>& provider_models,
                                                           std::string_view model);
std::string placeholder_to_provider_model(const std::vector<std::string>& catalog,
                                          const std::vector<std::string>& provider_models,
                                          std::string_view requested);

// ---------------------------------------------------------------------------------------
// Command line and environment

using ProxySettings = agent_io::ProxyEnv;

// What a running process was started with; a different key restarts it.
struct CodexLaunchKey {
  std::string cwd;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<ProxySettings> proxy;
  bool operator==(const CodexLaunchKey&) const = default;
};

std::vector<std::string> codex_launch_config_args(const CodexLaunch& launch);
std::vector<std::string> codex_provider_override_args(std::string_view base_url,
                                                      const std::optional<std::string>& catalog_path);
// "exec" arguments of a one-shot run (commit messages); the caller adds the prompt. The
// run is read-only: the prompt holds the user's diff, which must not be able to make the
// agent act.
std::vector<std::string> codex_oneshot_args(const CodexLaunch& launch);
// Everything after the program: the overrides, then "app-server". Codex gives an MCP server
// still starting a second, then runs the turn without its tools (its own terminal holds the
// user's words until the servers are up); with `wait_for_mcp_servers` a turn waits for each
// server, as long as that server's own startup timeout.
std::vector<std::string> codex_app_server_args(const CodexLaunch& launch,
                                               bool wait_for_mcp_servers = false);
// The environment of an app-server on top of `base`: the user's variables, the endpoint
// and key, the proxy, and CODEX_HOME for relayed launches.
platform::Environment codex_process_env(platform::Environment base, const CodexLaunch& launch,
                                        const std::vector<store::EnvVar>& env_vars,
                                        const std::optional<ProxySettings>& proxy,
                                        const std::optional<std::filesystem::path>& relay_home);

// The interactive CLI on the task's thread (the TUI mode): the launch's provider
// arguments (the application's own provider for a provider's or the relay's endpoint,
// as the app-server gets them), the model, effort, approval and sandbox, then "resume"
// and the thread; the user's variables first, then the endpoint, key, home and proxy.
platform::PtyCommand codex_tui_command(const std::string& program, const CodexLaunch& launch,
                                       const std::string& thread_id,
                                       const std::optional<std::filesystem::path>& codex_home,
                                       const std::optional<ProxySettings>& proxy,
                                       const std::vector<store::EnvVar>& user_env, const std::string& cwd);

// Copies config.toml, AGENTS.md, skills/ and plugins/ of the user's Codex home into the
// relay's. Throws std::filesystem::filesystem_error on the first failure.
void sync_codex_relay_home(const std::filesystem::path& source, const std::filesystem::path& target);

// ---------------------------------------------------------------------------------------
// JSON-RPC lines

std::string codex_request_line(int64_t id, std::string_view method, const nlohmann::json& params);
std::string codex_notification_line(std::string_view method, const nlohmann::json& params);
std::string codex_response_line(int64_t id, const nlohmann::json& result);

struct CodexRpcError {
  int64_t code = 0;
  std::string message;
  bool operator==(const CodexRpcError&) const = default;
};
std::string codex_error_response_line(int64_t id, const CodexRpcError& error);

// How a server request this program does not put to the user is refused: with the
// method's own "no" where its answer has one (a declined elicitation, no answers to a
// question, nothing granted, a denied review, a failed tool call), else with a JSON-RPC
// error. Each method wants its own shape: Codex cannot read another method's refusal and
// then takes it as an answer of nothing.
struct CodexRefusal {
  std::optional<nlohmann::json> result;
  std::optional<CodexRpcError> error;
};
CodexRefusal codex_refusal(std::string_view method);
// The answer line of a refusal to request `id`.
std::string codex_refusal_line(int64_t id, const CodexRefusal& refusal);
// What the chat says of a request refused without asking: which one it was.
std::string codex_refusal_note(std::string_view method);

// An MCP tool call Codex asks the user to approve: an MCP elicitation whose `_meta` says
// it is one, naming the server and the tool.
struct CodexMcpToolApproval {
  std::string server;
  std::string tool;
  // Codex offers to remember the approval for the rest of its session.
  bool session_offered = false;
  // What the permission card shows: server, tool, title, message, arguments and
  // session_allowed.
  nlohmann::json input;
};
// None for any other request, an MCP server's own questions among them.
std::optional<CodexMcpToolApproval> codex_mcp_tool_approval(std::string_view method, const nlohmann::json& params);
// The answer to one: exactly "allow" accepts this call, "allow_always" accepts it for the
// session where Codex offers that (else this call only), anything else declines.
nlohmann::json codex_mcp_tool_answer(std::string_view behavior, bool session_offered);
namespace rpc {
struct Response {
  int64_t id = 0;
  std::variant<nlohmann::json, CodexRpcError> outcome;
  bool operator==(const Response&) const = default;
};
struct Request {
  int64_t id = 0;
  std::string method;
  nlohmann::json params;
  bool operator==(const Request&) const = default;
};
struct Notification {
  std::string method;
  nlohmann::json params;
  bool operator==(const Notification&) const = default;
};
struct Other {
  std::string raw;
  bool operator==(const Other&) const = default;
};
}  // namespace rpc
using CodexRpcMessage = std::variant<rpc::Response, rpc::Request, rpc::Notification, rpc::Other>;
// Never fails: a line that fits no shape is Other.
CodexRpcMessage parse_codex_message(std::string_view line);

// ---------------------------------------------------------------------------------------
// Handshake, thread and turn parameters

nlohmann::json codex_initialize_params();
nlohmann::json codex_thread_params(std::string_view cwd, const CodexLaunch& launch);
nlohmann::json codex_turn_params(std::string_view thread_id, nlohmann::json input,
                                 const std::optional<std::string>& model, std::string_view effort,
                                 std::string_view approval_policy, std::string_view sandbox_mode);
// Skill name → its SKILL.md path.
using SkillIndex = std::map<std::string, std::string, std::less<>>;
nlohmann::json codex_turn_input(const std::vector<session::MessagePart>& parts,
                                const std::vector<session::DisplaySegment>& segments, const SkillIndex& skills);
nlohmann::json parts_to_codex_input_items(const std::vector<session::MessagePart>& parts,
                                          const std::vector<std::string>& skill_names);
// "/name" as a whole word becomes "$name".
std::string rewrite_skill_mentions(std::string_view text, std::string_view name);

// ---------------------------------------------------------------------------------------
// The reader's stream filter: a streamed message reaches the window as its chunks, and
// its completed text is not sent again.

struct StreamFlags {
  bool text_streamed = false;
  bool thinking_streamed = false;
};
struct Filtered {
  std::optional<session::DisplayEvent> event;
  bool activity = false;
};
Filtered filter_streamed_event(session::DisplayEvent event, StreamFlags& flags);

}  // namespace tw::codex
