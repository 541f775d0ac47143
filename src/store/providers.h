// The `model_providers` table: provider records, their JSON form, the seeding and repairs
// run by the migrations, and the statements behind the provider commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "store/connection.h"
#include "store/enums.h"

namespace tw::store {

// Trims Unicode white space at both ends: the one trimming every provider rule uses, so
// that "blank" means the same to the commands, the lookups and the store.
std::string trim_unicode(std::string_view s);

// The `model_providers` registry. Nothing caches it: callers reload under the lock
// whenever they need a provider, so an edit is seen by the next send.
enum class ModelProviderKind { kBuiltin, kCustom, kOauth };
enum class AnthropicAuthStyle { kAuthToken, kApiKey };
enum class ProviderProxyMode { kSystem, kCustom, kDirect };

template <>
struct WireNames<ModelProviderKind> {
  static constexpr std::string_view names[] = {"builtin", "custom", "oauth"};
};
template <>
struct WireNames<AnthropicAuthStyle> {
  static constexpr std::string_view names[] = {"auth_token", "api_key"};
};
template <>
struct WireNames<ProviderProxyMode> {
  static constexpr std::string_view names[] = {"system", "custom", "direct"};
};

// Model ids that stand in for Claude Code's three tiers on a provider.
struct ClaudeModelMap {
  std::optional<std::string> opus, sonnet, haiku;
  bool operator==(const ClaudeModelMap&) const = default;
};
// Present members only, in the order opus, sonnet, haiku; "{}" when none.
std::string claude_model_map_to_json(const ClaudeModelMap& m);
// Object (or array) form; unknown members are skipped, a repeated one is an error
// (json::Error).
ClaudeModelMap claude_model_map_from_node(const json::Node& v);

struct ModelProvider {
  std::string id;
  ModelProviderKind kind = ModelProviderKind::kCustom;
  std::string name;
  std::string anthropic_base_url, openai_base_url, responses_base_url;
  std::string api_key;  // clear text in memory; sealed in the column
  AnthropicAuthStyle auth_style = AnthropicAuthStyle::kAuthToken;
  std::vector<std::string> models;
  ClaudeModelMap model_map;
  std::map<std::string, uint64_t> model_context_windows;
  bool enabled = false;
  int64_t sort_order = 0;
  ProviderProxyMode proxy_mode = ProviderProxyMode::kSystem;
  std::string proxy_url, proxy_no_proxy;
  std::string oauth_login_args, oauth_logout_args, oauth_status_args, oauth_usage_args;
  std::string codex_model_catalog_json;
  bool codex_usage_experimental_enabled = false;
  bool operator==(const ModelProvider&) const = default;
};

// The front end's form: camel-case keys in the field order above (apiKey included: the
// page shows it in a masked field).
std::string model_provider_to_json(const ModelProvider& p);
std::string model_providers_to_json(std::span<const ModelProvider> providers);

// Every row, by sort_order then created_at. A row that does not decode fails the whole
// call with Io; unreadable JSON columns and unknown enum texts read as their defaults.
std::vector<ModelProvider> load_model_providers(Conn& c);
// Any failure, a missing row included: NotFound "model provider {id}".
ModelProvider load_model_provider(Conn& c, std::string_view id);

// Seeding and repairs of the built-in and login rows, run by run_migrations. Each only
// inserts missing ids or fills values that are still empty or still an old default.
void backfill_responses_base_urls(Conn& c);  // only right after the column was added
void seed_builtin_providers(Conn& c);
void seed_oauth_providers(Conn& c);
void backfill_oauth_commands(Conn& c);
void backfill_provider_models(Conn& c);
void backfill_openai_base_urls(Conn& c);
void backfill_context_windows(Conn& c);
// Seals API keys that an earlier version left in the clear.
void seal_plain_provider_keys(Conn& c);

// The statements behind the provider commands. Refusals are Invalid with the user's
// text; a missing id is NotFound "model provider {id}".
ModelProvider create_model_provider(Conn& c, std::string_view name);

struct ModelProviderEdit {
  std::string id, name;
  std::string anthropic_base_url, openai_base_url, responses_base_url;
  std::string api_key;
  std::vector<std::string> models;
  ClaudeModelMap model_map;
  std::map<std::string, uint64_t> model_context_windows;
  ProviderProxyMode proxy_mode = ProviderProxyMode::kSystem;
  std::string proxy_url, proxy_no_proxy;
};
// Leaves kind, enabled, sort order, key style, login arguments and Codex columns alone.
ModelProvider update_model_provider(Conn& c, const ModelProviderEdit& edit);
void delete_model_provider(Conn& c, std::string_view id);  // custom rows only
void set_model_provider_enabled(Conn& c, std::string_view id, bool enabled);  // not oauth rows
ModelProvider set_model_provider_auth_style(Conn& c, std::string_view id, AnthropicAuthStyle style);
ModelProvider update_oauth_login_command(Conn& c, std::string_view id, std::string_view login_args,
                                         std::string_view logout_args, std::string_view status_args,
                                         std::string_view usage_args);
ModelProvider set_codex_usage_experimental(Conn& c, bool enabled);
// Stores a refreshed Codex catalog on "codex-oauth" and answers the row.
ModelProvider save_codex_catalog(Conn& c, std::span<const std::string> models,
                                 const std::map<std::string, uint64_t>& context_windows,
                                 std::string_view catalog_text);

}  // namespace tw::store
