// Codex plugin marketplaces: the listing and the CLI arguments that change them.
#include "drivers/codex/marketplaces.h"
#include "base/core/core.h"
#include "drivers/codex/plugins.h"
#include "drivers/codex/text_util.h"

namespace tw::codex {

using config_files::TomlDocument;
using config_files::TomlValue;

namespace {

std::optional<std::string> string_at(const TomlValue& table, std::string_view key) {
  const TomlValue* v = table.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

// A value that begins with "-" would be read by the CLI as an option.
std::string positional(std::string_view value, std::string_view what) {
  if (value.empty() || value.front() == '-') throw AppError::invalid(std::string(what) + std::string(value));
  return std::string(value);
}

}  // namespace

CodexMarketplaceConfig read_codex_marketplace_config(const TomlDocument& config, std::string_view name) {
  CodexMarketplaceConfig c;
  auto markets = config.get({"marketplaces"});
  if (!markets || !markets->is_table()) return c;
  const TomlValue* entry = markets->find(name);
  if (!entry || !entry->is_table_like()) return c;
  c.configured = true;
  if (auto source = string_at(*entry, "source")) c.source = detail::strip_extended_prefix(*source);
  c.source_type = string_at(*entry, "source_type");
  c.last_updated = string_at(*entry, "last_updated");
  return c;
}

nlohmann::ordered_json marketplace_entry_to_json(const MarketplaceEntry& e) {
  using OJ = nlohmann::ordered_json;
  OJ j;
  j["name"] = e.name;
  j["source"] = e.source;
  j["lastUpdated"] = e.last_updated ? OJ(*e.last_updated) : OJ(nullptr);
  j["displayName"] = e.display_name;
  j["sourceType"] = e.source_type ? OJ(*e.source_type) : OJ(nullptr);
  j["configured"] = e.configured;
  return j;
}

std::vector<MarketplaceEntry> list_codex_marketplaces(std::string_view plugin_list_text, const TomlDocument& config) {
  std::vector<MarketplaceEntry> out;
  for (const auto& ref : parse_codex_plugin_list(plugin_list_text)) {
    MarketplaceEntry e;
    e.name = ref.name;
    e.display_name = read_codex_marketplace(detail::read_text(ref.path).value_or("")).display_name;
    CodexMarketplaceConfig c = read_codex_marketplace_config(config, ref.name);
    if (!c.source.empty()) {
      e.source = c.source;
    } else if (auto root = codex_marketplace_root(ref.path)) {
      e.source = lossy_utf8(root->string());
    }
    e.last_updated = c.last_updated;
    e.source_type = c.source_type;
    e.configured = c.configured;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> codex_marketplace_add_args(std::string_view source) {
  return {"plugin", "marketplace", "add", positional(source, "非法的市场来源:")};
}

std::vector<std::string> codex_marketplace_remove_args(std::string_view name) {
  return {"plugin", "marketplace", "remove", positional(name, "非法的市场名称:")};
}

std::vector<std::string> codex_marketplace_upgrade_args(std::string_view name) {
  return {"plugin", "marketplace", "upgrade", positional(name, "非法的市场名称:")};
}

}  // namespace tw::codex
