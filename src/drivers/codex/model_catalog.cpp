// Codex model catalogs read: the list `codex debug models` prints, the cached copy in
// the Codex home, and the comparison with the models a provider had before.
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

using detail::read_text;

std::vector<CodexCatalogEntry> parse_codex_model_catalog(std::string_view text) {
  Json doc;
  try {
    doc = tw::json::parse_limited<Json>(text);
  } catch (const Json::exception& e) {  // a syntax error, or a number too large to hold
    throw AppError::internal(std::string("解析模型目录 JSON 失败: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("models") || !doc["models"].is_array()) {
    throw AppError::internal("模型目录 JSON 缺少 models 数组");
  }
  std::vector<CodexCatalogEntry> out;
  for (const auto& element : doc["models"]) {
    auto entry = config_files::read_model_catalog_entry(element);
    if (entry.listed_shell_command) out.push_back({std::move(entry.slug), entry.context_window});
  }
  return out;
}

std::optional<std::vector<CodexCatalogEntry>> read_cached_codex_catalog_in(const fs::path& codex_home) {
  auto text = read_text(codex_home / "models_cache.json");
  if (!text) return std::nullopt;
  try {
    return parse_codex_model_catalog(*text);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::vector<CodexCatalogEntry>> read_cached_codex_catalog() {
  return read_cached_codex_catalog_in(codex::codex_home_dir());
}

std::vector<CodexCatalogEntry> prefer_cached_codex_catalog(std::optional<std::vector<CodexCatalogEntry>> cached,
                                                           std::vector<CodexCatalogEntry> fresh) {
  if (cached && !cached->empty()) return std::move(*cached);
  return fresh;
}

CodexCatalogUpdate diff_codex_catalog(const std::vector<std::string>& previous_ids,
                                      const std::vector<CodexCatalogEntry>& entries) {
  CodexCatalogUpdate out;
  std::set<std::string, std::less<>> previous(previous_ids.begin(), previous_ids.end());
  std::set<std::string, std::less<>> now;
  for (const auto& e : entries) {
    out.models.push_back(e.slug);
    if (!previous.count(e.slug)) out.added.push_back(e.slug);
    now.insert(e.slug);
    out.context_windows[e.slug] = e.context_window;
  }
  for (const auto& id : previous_ids) {
    if (!now.count(id)) out.removed.push_back(id);
  }
  return out;
}

}  // namespace tw::codex
