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
#include "drivers/acp/profile.h"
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

// Digests of the files a launch follows, only compared with digests of the same run.
// One file: a stable 64-bit hash of its path and text as lowercase hex (a missing file
// gives its path alone; none gives the hash of nothing). Several: SipHash-1-3 over each
// path and its UTF-8 text, where an empty path stands for a file that has no place (a
// missing home folder). Never fails.
std::string acp_file_digest(const std::optional<std::filesystem::path>& file);
std::string acp_files_digest(std::span<const std::filesystem::path> files);
// "<provider>/<model>": the text before the first "/" and the rest.
std::optional<std::pair<std::string, std::string>> split_provider_model(const std::optional<std::string>& text);
// Changes whenever what the provider with that id gives a launch changes (its addresses,
// key, key style, context windows and proxy; its removal too): an agent started before
// then no longer runs with the provider as it stands. Empty without a provider (a model of
// the agent's own). Only compared with digests of the same run.
std::string acp_provider_digest(std::span<const store::ModelProvider> rows, const std::optional<std::string>& provider_id);
// The refusals of a launch whose model names a provider, in the agent's words: the
// provider was removed ("所选外部供应商(id={id})已不存在,…"), or it lacks the key or the
// address the agent needs ("供应商「{name}」配置不完整(…),无法用于 {agent};…").
std::string acp_provider_gone_text(std::string_view provider_id);
std::string acp_provider_incomplete_text(std::string_view agent_name, std::string_view provider_name);
Json acp_session_params(std::string_view cwd);
Json redact_session_ids(const Json& value);
// The id in a session/new result: the first text among sessionId, id, session_id; an
// empty text counts as missing. Throws AppError::internal with the handshake's message.
std::string acp_session_id_of(const Json& result, std::string_view source, const AcpProfile& profile);
// The proxy of the provider the task's model names, falling back to the profile's own
// provider row, then to the global proxy.
std::optional<send::ProxyEnv> acp_prompt_proxy_env(std::span<const store::ModelProvider> rows, const AcpProfile& profile,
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
  json::Box config_options;
  json::Box modes;   // {"currentModeId", "availableModes": [{"id", "name"}, …]}
  json::Box models;  // {"currentModelId", "availableModels": [{"modelId", "name"}, …]}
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
std::string acp_not_offered_text(std::string_view label, std::string_view id, std::string_view value,
                                 const std::optional<std::vector<std::string>>& offered);

}  // namespace tw::acp
