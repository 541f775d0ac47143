// Kimi Code's own files under its home folder, as this program reads them: the session
// index and session folders, the main agent's wire log (the last turn's usage) and a
// session's whole history with its sub-agents. Nothing here writes Kimi Code's files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/agent_io/agent_io.h"
#include "drivers/kimi/history.h"
#include "drivers/kimi/usage.h"
#include "platform/pty.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "store/providers.h"
#include "store/settings.h"

namespace tw::kimi {

// The session folder of a Kimi Code session id: the last usable line of the index
// "<kimi home>/session_index.jsonl" naming it with an existing folder, else
// "<kimi home>/sessions/<any group>/<id>". None when neither exists or there is no home.
std::optional<std::filesystem::path> read_kimi_session_index(std::string_view session_id);

// Sub-agent id -> id of the "Agent" tool call whose result announced it ("agent_id: <id>").
std::map<std::string, std::string> kimi_subagent_parents(const std::vector<session::KimiWireEntry>& entries);

// Never fails: a missing session, folder or file gives what could be read (maybe nothing).
// Blocking file work.
std::vector<session::HistoryEntry> load_kimi_history(std::string_view session_id);

}  // namespace tw::kimi

// ---------------------------------------------------------------------------------------
// Launch

namespace tw::kimi {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// KIMI_MODEL_* for a provider and one of its models; empty when the provider lacks a key
// or an endpoint.
EnvPairs kimi_provider_env(const store::ModelProvider& provider, const std::string& model,
                           const std::optional<std::string>& thinking);
// The launch environment of a Kimi Code agent for the task's stored model. Throws
// AppError::invalid with the user-facing reason. For a built-in Kimi model it sets the
// model's default_effort in <kimi home>/config.toml (failures only logged).
EnvPairs kimi_launch_env(const std::vector<store::ModelProvider>& providers, const std::optional<std::string>& model,
                         const std::optional<std::string>& thinking, int64_t task_id);
// Sets models."<model id>".default_effort in the config file for k3 models and the efforts
// low, high and max. The file is rewritten (atomically) only when the value changes; a
// missing file or model entry is left alone. AppError io/invalid.
// The interactive CLI on a session (the TUI mode): "--session" and the id; the user's
// variables, then the provider's, then the proxy.
platform::PtyCommand kimi_tui_command(const std::string& program, const EnvPairs& provider_env,
                                      const std::string& session_id, const std::optional<agent_io::ProxyEnv>& proxy,
                                      const std::vector<store::EnvVar>& user_env, const std::string& cwd);
void kimi_write_default_effort(const std::filesystem::path& config_toml, const std::string& model_id,
                               const std::optional<std::string>& effort);

// What of the stored model a live agent must have been started with: a provider's model
// with the thinking level ("<provider>:<model>:<thinking>"), or for a built-in model the
// thinking level alone ("builtin:<thinking>"): the built-in model is switched on the live
// session. None without a model.
std::optional<std::string> kimi_model_key(const std::optional<std::string>& model,
                                          const std::optional<std::string>& thinking);
// A stable 64-bit hash of the installed-plugin registry (path and text) as lowercase hex.
std::string kimi_plugins_digest();
// Changes whenever Kimi Code's MCP files change: SipHash-1-3 over the path and the UTF-8
// text of <kimi home>/mcp.json and, with a folder, <folder>/.mcp.json, as lower-case hex.
// Only compared with fingerprints of the same run. Never fails.
std::string kimi_mcp_fingerprint(const std::optional<std::filesystem::path>& folder);
// "k3" → "kimi-code/k3"; empty, "provider:…" and texts with "/" stay as they are.
std::string normalize_kimi_model_id(std::string_view model);
// What a stored option value becomes on a live Kimi session.
std::string kimi_config_target(std::string_view option_id, std::string_view stored);
inline constexpr std::string_view kKimiEnvModelMarker = "__kimi_env_model__";

}  // namespace tw::kimi
