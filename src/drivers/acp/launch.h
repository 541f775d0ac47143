// What a launch of an agent is made of (the fingerprint that decides whether a live
// process still fits, its proxy, arguments and session parameters), what a turn's prompt
// is made of, and the live session's own configuration options. Included through acp.h.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/acp/framing.h"
#include "drivers/launch/launch.h"

namespace tw::acp {

struct AcpLaunchFingerprint {
  std::string cwd;
  std::string cli;
  std::string mcp;
  std::string plugins;
  std::optional<std::string> model_key;
  std::optional<std::string> proxy_url;
  std::optional<std::string> no_proxy;
  // What the model provider named by the task's model gives a launch (acp_provider_digest).
  std::string provider;
  bool operator==(const AcpLaunchFingerprint&) const = default;
};

std::optional<std::string> acp_model_key(AcpFamily family, const std::optional<std::string>& model,
                                         const std::optional<std::string>& thinking);
// A stable 64-bit hash of the installed-plugin registry (path and text) as lowercase hex.
std::string kimi_plugins_digest();
// Changes whenever Kimi Code's MCP files change: SipHash-1-3 over the path and the UTF-8
// text of <kimi home>/mcp.json and, with a folder, <folder>/.mcp.json, as lower-case hex.
// Only compared with fingerprints of the same run. Never fails.
std::string kimi_mcp_fingerprint(const std::optional<std::filesystem::path>& folder);
std::optional<std::pair<std::string, std::string>> split_provider_model(const std::optional<std::string>& text);
// The id of the model provider the task's model names: Kimi "provider:<id>:<model>",
// Hermes the text before the first "/"; none for a model of the agent's own.
std::optional<std::string> acp_model_provider_id(AcpFamily family, const std::optional<std::string>& model);
// Changes whenever what that provider gives a launch changes (its addresses, key, key
// style, context windows and proxy; its removal too): an agent started before then no
// longer runs with the provider as it stands. Empty for a model of the agent's own. Only
// compared with digests of the same run.
std::string acp_provider_digest(std::span<const store::ModelProvider> rows, AcpFamily family,
                                const std::optional<std::string>& model);
// The refusals of a launch whose model names a provider, in both families' words: the
// provider was removed ("所选外部供应商(id={id})已不存在,…"), or it lacks the key or the
// address the family needs ("供应商「{name}」配置不完整(…),无法用于 Kimi;…").
std::string acp_provider_gone_text(std::string_view provider_id);
std::string acp_provider_incomplete_text(AcpFamily family, std::string_view provider_name);
Json acp_session_params(std::string_view cwd);
Json redact_session_ids(const Json& value);
// "acp" for Kimi Code; "acp", "--accept-hooks" for Hermes.
std::vector<std::string> acp_spawn_args(AcpFamily family);
// The id in a session/new result: the first text among sessionId, id, session_id; an
// empty text counts as missing. Throws AppError::internal with the handshake's message.
std::string acp_session_id_of(const Json& result, std::string_view source, AcpFamily family);
// The proxy of the provider the task's model names (Kimi: "provider:<id>:…", falling back
// to the "kimi-oauth" row; Hermes: the text before the first "/").
std::optional<send::ProxyEnv> acp_prompt_proxy_env(std::span<const store::ModelProvider> rows, store::CliKind family,
                                                   const std::optional<std::string>& model,
                                                   const std::optional<send::ProxyEnv>& global);

// The segments as ACP content blocks: text, files ("@path "), commands ("/name "), audio
// transcripts and web elements gathered into text blocks, each image its own block.
Json acp_prompt_blocks(const std::vector<session::DisplaySegment>& segments);

// ---------------------------------------------------------------------------------------
// Session configuration options

// The currentValue text of the first entry with that id (none when it is not text).
std::optional<std::string> acp_config_current_value(const Json& config_options, std::string_view id);
// True when an entry with that id offers the value among its options.
bool acp_config_offers_value(const Json& config_options, std::string_view id, std::string_view value);
// What a live session offers for its settings, as its session/new or session/load answer
// told (configOptions kept up to date by the agent's updates): configOptions, set with
// session/set_config_option, or modes and models, set with session/set_mode and
// session/set_model. Each member is null when the agent offers none.
struct AcpSessionOffers {
  Json config_options;
  Json modes;   // {"currentModeId", "availableModes": [{"id", "name"}, …]}
  Json models;  // {"currentModelId", "availableModels": [{"modelId", "name"}, …]}
};
AcpSessionOffers acp_session_offers(const Json& result);
// The values the session offers for option `id` ("mode", "model", …): a configOptions
// entry of that id first, else the modes (for "mode") or models (for "model"); none when
// the session says nothing about the option.
std::optional<std::vector<std::string>> acp_offered_values(const AcpSessionOffers& offers, std::string_view id);
// The value in force, from the same place.
std::optional<std::string> acp_offered_current(const AcpSessionOffers& offers, std::string_view id);
// The method and params that set option `id` to `value` the way the session offers it;
// session/set_config_option when the session offers it as a configOptions entry or says
// nothing of it.
std::pair<std::string, Json> acp_set_option_request(const AcpSessionOffers& offers, std::string_view session_id,
                                                    std::string_view id, std::string_view value);
// "{label} 不提供 {id}={value}(可选: a, b)" — the user's words for a value the session
// does not offer.
std::string acp_not_offered_text(AcpFamily family, std::string_view id, std::string_view value,
                                 const std::optional<std::vector<std::string>>& offered);

// "k3" → "kimi-code/k3"; empty, "provider:…" and texts with "/" stay as they are.
std::string normalize_kimi_model_id(std::string_view model);
// What a stored option value becomes on a live Kimi session.
std::string kimi_config_target(std::string_view option_id, std::string_view stored);
inline constexpr std::string_view kKimiEnvModelMarker = "__kimi_env_model__";

}  // namespace tw::acp
