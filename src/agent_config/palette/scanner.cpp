// Workflow meta blocks, the workflow folders, and the de-duplication by name.
#include <cctype>
#include <unordered_map>

#include "agent_config/palette/palette.h"
#include "agent_config/palette/text.h"
#include "base/core/core.h"

namespace tw::palette {

namespace {

bool is_ident_char_before(std::string_view text, size_t pos) {
  if (pos == 0) return false;
  auto c = static_cast<unsigned char>(text[pos - 1]);
  if (c < 0x80) return std::isalnum(c) || c == '$' || c == '_';
  // The previous character is not ASCII; identifiers there are letters far more often
  // than anything else, so it counts as part of a longer name.
  return true;
}

size_t skip_white(std::string_view text, size_t i) {
  while (i < text.size() && is_ascii_white(text[i])) ++i;
  return i;
}

int priority(PaletteSource s) {
  switch (s) {
    case PaletteSource::kProject: return 3;
    case PaletteSource::kUser: return 2;
    case PaletteSource::kPlugin:
    case PaletteSource::kSkill: return 1;
    case PaletteSource::kBuiltin: return 0;
  }
  return 0;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

}  // namespace

std::optional<std::string> meta_string_field(std::string_view text, std::string_view key) {
  if (key.empty()) return std::nullopt;
  size_t from = 0;
  while (true) {
    size_t at = text.find(key, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + key.size();
    if (is_ident_char_before(text, at)) continue;
    size_t i = skip_white(text, at + key.size());
    if (i >= text.size() || text[i] != ':') continue;
    i = skip_white(text, i + 1);
    if (i >= text.size()) continue;
    const char quote = text[i];
    if (quote != '"' && quote != '\'' && quote != '`') continue;
    std::string value;
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        if (++i >= text.size()) return std::nullopt;
        value.push_back(text[i]);
      } else if (text[i] == quote) {
        return value;
      } else {
        value.push_back(text[i]);
      }
    }
    return std::nullopt;
  }
}

std::optional<WorkflowMeta> parse_workflow_meta(std::string_view text) {
  size_t at = text.find("export const meta");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at);
  auto name = meta_string_field(rest, "name");
  if (!name) return std::nullopt;
  return WorkflowMeta{std::move(*name), meta_string_field(rest, "description").value_or("")};
}

std::vector<PaletteEntry> scan_workflow_dir(const fs::path& dir, PaletteSource source) {
  std::vector<PaletteEntry> out;
  if (!is_dir(dir)) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log_line("[commands_palette]", "read_dir " + dir.string() + " failed: " + ec.message());
    return out;
  }
  const std::string_view scope = source == PaletteSource::kProject ? "project" : "user";
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular || sec) continue;
    const fs::path& path = it->path();
    if (path.extension() != ".js") continue;
    const std::string stem = path.stem().string();
    if (stem.empty() || stem.front() == '.' || !is_valid_utf8(stem)) continue;
    std::error_code rec;
    auto text = read_file(path, rec);
    if (!text) {
      log_line("[commands_palette]", "read " + path.string() + " failed: " + rec.message());
      continue;
    }
    auto meta = parse_workflow_meta(*text);
    std::string name = meta ? meta->name : stem;
    if (name.empty() || has_control_char(name)) continue;
    PaletteEntry e;
    e.id = "workflow:" + std::string(scope) + ":" + name;
    e.name = std::move(name);
    e.description = meta ? meta->description : "";
    e.source = source;
    e.origin_path = path.string();
    e.kind = PaletteKind::kWorkflow;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<PaletteEntry> dedupe_palette_entries(std::vector<PaletteEntry> entries) {
  std::vector<PaletteEntry> out;
  std::unordered_map<std::string, size_t> taken;
  for (auto& e : entries) {
    auto [it, fresh] = taken.try_emplace(e.name, out.size());
    if (fresh) {
      out.push_back(std::move(e));
    } else if (priority(e.source) > priority(out[it->second].source)) {
      out[it->second] = std::move(e);
    }
  }
  return out;
}

}  // namespace tw::palette
