// The pure launch helpers that pick a turn's provider, model and proxy. None of them
// fails: missing, disabled or blank rows give none. Everything returned is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/agent_io/agent_io.h"
#include "session/segments.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/providers.h"

namespace tw::dispatch {
class App;
}

namespace tw::send {

using agent_io::ProxyEnv;

// Empty after trimming ASCII white space at both ends.
bool is_blank(std::string_view text);

// An OpenCode model selection.
struct ModelSelection {
  std::string provider_id;
  std::string model_id;
  std::optional<std::string> variant;
  bool operator==(const ModelSelection&) const = default;
};
// (provider id, provider model) when both are non-empty; else the model text split at its
// first '/' when both halves are non-empty; else none. Nothing is trimmed.
std::optional<ModelSelection> provider_model_pair(const std::optional<std::string>& provider_id,
                                                  const std::optional<std::string>& provider_model,
                                                  const std::optional<std::string>& model);
// The selection with its variant set to the effort name (none for the default effort).
std::optional<ModelSelection> with_model_variant(std::optional<ModelSelection> selection,
                                                 const std::optional<std::string>& effort);

// Where the global proxy comes from, managed as state: the dependency manager lends its
// detection of the machine's proxy here. Without one (or with an empty `get`) there is no
// global proxy and the children inherit this process's proxy variables.
struct GlobalProxySource {
  std::function<std::optional<ProxyEnv>()> get;
};
// The proxy every agent child inherits unless its provider row asks for its own or none.
std::optional<ProxyEnv> global_proxy_for_send(dispatch::App& app);

// The proxy one provider row asks for, given the global proxy: system → global; custom
// with a URL → that URL and its cleaned no-proxy list; custom without one → global;
// direct → none.
std::optional<ProxyEnv> row_proxy_env(const store::ModelProvider& row, const std::optional<ProxyEnv>& global);
// The row used is `chosen`, else the first row whose id is `fallback_id` (enabled or
// not); with neither, the global proxy.
std::optional<ProxyEnv> provider_proxy_env(std::span<const store::ModelProvider> rows,
                                           const store::ModelProvider* chosen, std::string_view fallback_id,
                                           const std::optional<ProxyEnv>& global);
// The first enabled row with that id and a key; then provider_proxy_env with no fallback.
std::optional<ProxyEnv> task_provider_proxy_env(std::span<const store::ModelProvider> rows,
                                                const std::optional<std::string>& provider_id,
                                                const std::optional<ProxyEnv>& global);

// The first row with that id that is enabled and has a key and an Anthropic base URL.
// The pointer is into `rows`.
const store::ModelProvider* find_claude_provider(std::span<const store::ModelProvider> rows,
                                                 const std::optional<std::string>& provider_id);
std::string_view model_name(store::Model model);
// The task's own window, else the non-zero window the "qoder-oauth" row lists for `model`.
std::optional<uint64_t> qoder_context_window(std::optional<uint64_t> task_value,
                                             std::span<const store::ModelProvider> rows, std::string_view model);
// The same, loading the rows itself; a load error gives no window.
std::optional<uint64_t> qoder_context_window(std::optional<uint64_t> task_value, store::Conn& conn,
                                             std::string_view model);

std::optional<std::string> qoder_effort_name(store::QoderEffort effort);
std::optional<std::string> opencode_effort_name(store::OpencodeEffort effort);
// The texts of the text parts joined with nothing between them; images give nothing.
std::string parts_plain_text(const std::vector<session::MessagePart>& parts);
// What a user sees for a family ("Claude Code", "Codex CLI", ...).
std::string family_product(store::CliKind kind);

}  // namespace tw::send
