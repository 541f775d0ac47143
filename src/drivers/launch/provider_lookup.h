// The matching rules that turn a task's provider choice into a usable provider row. Every
// launch path (Claude Code, Codex and its relay, Kimi Code, the TUI launcher, commit
// messages) goes through these, so a provider counts as usable in the same cases
// everywhere; each caller adds its own policy on top. Pure: nothing here touches the
// store, files or the network. Returned pointers point into the caller's list.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "store/providers.h"

namespace tw::provider_lookup {

// Empty after trimming Unicode white space at both ends.
bool is_blank(std::string_view text);

// "provider:<id>:<model>" → (id, model). The id runs up to the first ':' after the prefix
// and must not be empty; the model is the rest, further colons and emptiness included.
// Anything else → (none, the whole text).
std::pair<std::optional<std::string>, std::string> parse_provider_model_ref(std::string_view text);

enum class ProviderApiFlavor { kResponses, kChatCompletions, kUnsupported };

// Responses when its Responses URL is set, else Chat Completions when its OpenAI URL is,
// else Unsupported.
ProviderApiFlavor provider_api_flavor(const store::ModelProvider& provider);

// The first row with that id that is enabled, has a key, and offers an OpenAI-style
// endpoint (Responses or Chat Completions). None without an id.
const store::ModelProvider* find_enabled_provider(std::span<const store::ModelProvider> providers,
                                                  const std::optional<std::string>& provider_id);
// The same search without the endpoint condition, for launches that need only the key or
// the Anthropic side.
const store::ModelProvider* find_enabled_provider_with_key(std::span<const store::ModelProvider> providers,
                                                           const std::optional<std::string>& provider_id);

}  // namespace tw::provider_lookup
