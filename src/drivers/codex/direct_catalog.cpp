// codex-direct-models.json: the model catalog handed to Codex when it talks straight to
// a provider's own Responses endpoint, one entry per model of every such provider. The
// entries copy their instructions from a real Codex catalog when one is at hand.
#include <fstream>
#include <set>
#include <sstream>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "base/json/limited.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/text_util.h"
#include "drivers/launch/cli_path.h"

namespace tw::codex {

namespace {

using detail::blank;
using detail::read_text;

CatalogTemplate find_template(const std::vector<store::ModelProvider>& providers) {
  for (const auto& p : providers) {
    if (p.id != "codex-oauth") continue;
    if (auto t = catalog_template_from_json(p.codex_model_catalog_json)) return std::move(*t);
    break;
  }
  try {
    if (auto text = read_text(codex::codex_home_dir() / "models_cache.json")) {
      if (auto t = catalog_template_from_json(*text)) return std::move(*t);
    }
  } catch (const std::exception&) {
    // No Codex home: the built-in text.
  }
  const std::string& base = default_codex_base_instructions();
  return {base, default_model_messages(base)};
}

}  // namespace

std::optional<CatalogTemplate> catalog_template_from_json(std::string_view text) {
  Json doc = tw::json::parse_limited<Json>(text, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("models") || !doc["models"].is_array()) {
    return std::nullopt;
  }
  for (const auto& element : doc["models"]) {
    if (!element.is_object()) continue;
    auto it = element.find("base_instructions");
    if (it == element.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    CatalogTemplate out;
    out.base_instructions = it->get<std::string>();
    auto messages = element.find("model_messages");
    out.model_messages = messages != element.end() ? *messages : default_model_messages(out.base_instructions);
    return out;
  }
  return std::nullopt;
}

Json default_model_messages(std::string_view base_instructions) {
  return Json{{"approvals", nullptr},
              {"instructions_template", std::string(base_instructions)},
              {"instructions_variables", nullptr}};
}

Json reasoning_level_presets() {
  Json out = Json::array();
  for (const char* effort : {"minimal", "low", "medium", "high", "xhigh"}) {
    out.push_back(Json{{"description", effort}, {"effort", effort}});
  }
  return out;
}

Json direct_catalog_entry(std::string_view model_id, uint64_t context_window,
                          std::string_view base_instructions, const Json& model_messages) {
  Json e = Json::object();
  e["apply_patch_tool_type"] = "freeform";
  e["auto_compact_token_limit"] = nullptr;
  e["auto_review_model_override"] = nullptr;
  e["availability_nux"] = nullptr;
  e["base_instructions"] = std::string(base_instructions);
  e["comp_hash"] = "3000";
  e["context_window"] = context_window;
  e["default_reasoning_level"] = "medium";
  e["default_reasoning_summary"] = "none";
  e["default_service_tier"] = nullptr;
  e["default_verbosity"] = "low";
  e["description"] = "Custom provider model";
  e["display_name"] = std::string(model_id);
  e["effective_context_window_percent"] = 95;
  e["experimental_supported_tools"] = Json::array();
  e["include_skills_usage_instructions"] = false;
  e["input_modalities"] = Json::array({"text"});
  e["max_context_window"] = context_window;
  e["minimal_client_version"] = "0.144.0";
  e["model_messages"] = model_messages;
  e["multi_agent_version"] = "v2";
  e["prefer_websockets"] = false;
  e["priority"] = 1;
  e["reasoning_summary_format"] = "experimental";
  e["shell_type"] = "shell_command";
  e["slug"] = std::string(model_id);
  e["support_verbosity"] = true;
  e["supported_in_api"] = true;
  e["supported_reasoning_levels"] = reasoning_level_presets();
  e["supports_image_detail_original"] = false;
  e["supports_parallel_tool_calls"] = true;
  e["supports_reasoning_summaries"] = true;
  e["supports_search_tool"] = true;
  e["tool_mode"] = nullptr;
  e["truncation_policy"] = Json{{"limit", 10000}, {"mode", "tokens"}};
  e["upgrade"] = nullptr;
  e["use_responses_lite"] = false;
  e["visibility"] = "list";
  e["web_search_tool_type"] = "text";
  return e;
}

std::optional<fs::path> write_codex_direct_catalog(const fs::path& dir,
                                                   const std::vector<store::ModelProvider>& providers) {
  try {
    std::vector<std::pair<std::string, uint64_t>> models;
    std::set<std::string, std::less<>> seen;
    for (const auto& p : providers) {
      if (blank(p.responses_base_url)) continue;
      for (const auto& id : p.models) {
        if (!seen.insert(id).second) continue;
        auto w = p.model_context_windows.find(id);
        uint64_t window = w != p.model_context_windows.end() && w->second != 0 ? w->second : kDefaultDirectContextWindow;
        models.emplace_back(id, window);
      }
    }
    if (models.empty()) return std::nullopt;

    CatalogTemplate t = find_template(providers);
    Json entries = Json::array();
    for (const auto& [id, window] : models) {
      entries.push_back(direct_catalog_entry(id, window, t.base_instructions, t.model_messages));
    }
    std::string text = Json{{"models", std::move(entries)}}.dump(2);

    fs::path target = dir / "codex-direct-models.json";
    if (auto existing = read_text(target); existing && *existing == text) return target;
    // Several sends may write at once: each writes its own temporary sibling and renames
    // it over the target, so a reader never sees a mix.
    config_files::replace_file(target, text);
    return target;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tw::codex
