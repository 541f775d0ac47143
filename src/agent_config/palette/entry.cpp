// Palette items, their JSON form and the markdown command-folder walker.
#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "agent_config/palette/palette.h"
#include "agent_config/palette/text.h"
#include "base/core/core.h"

namespace tw::palette {

std::string_view skill_scope_name(SkillScope scope) {
  switch (scope) {
    case SkillScope::kWorkspace: return "workspace";
    case SkillScope::kUser: return "user";
    case SkillScope::kPlugin: return "plugin";
  }
  return "user";
}

std::string_view palette_source_name(PaletteSource s) {
  switch (s) {
    case PaletteSource::kUser: return "user";
    case PaletteSource::kProject: return "project";
    case PaletteSource::kPlugin: return "plugin";
    case PaletteSource::kSkill: return "skill";
    case PaletteSource::kBuiltin: return "builtin";
  }
  return "user";
}

std::string_view palette_kind_name(PaletteKind k) {
  switch (k) {
    case PaletteKind::kCommand: return "command";
    case PaletteKind::kSkill: return "skill";
    case PaletteKind::kWorkflow: return "workflow";
  }
  return "command";
}

nlohmann::ordered_json palette_entry_json(const PaletteEntry& e) {
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["description"] = e.description;
  j["source"] = palette_source_name(e.source);
  j["originPath"] = e.origin_path;
  j["plugin"] = opt(e.plugin);
  j["argHint"] = opt(e.arg_hint);
  j["kind"] = e.kind ? nlohmann::ordered_json(palette_kind_name(*e.kind)) : nlohmann::ordered_json(nullptr);
  j["skillScope"] =
      e.skill_scope ? nlohmann::ordered_json(skill_scope_name(*e.skill_scope)) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string palette_entries_json_text(const std::vector<PaletteEntry>& entries) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) arr.push_back(palette_entry_json(e));
  return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> command_name_from_path(std::string_view rel) {
  std::string text(rel);
  std::replace(text.begin(), text.end(), '\\', '/');
  constexpr std::string_view kExt = ".md";
  if (text.size() <= kExt.size() || !text.ends_with(kExt)) return std::nullopt;
  text.resize(text.size() - kExt.size());
  if (has_control_char(text)) return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    std::string_view part = std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos
                                                                                           : slash - start);
    if (part.empty() || part == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return text;
}

namespace {

std::string entry_id(PaletteSource source, const std::string& name) {
  return std::string(palette_source_name(source)) + ":" + name;
}

}  // namespace

void scan_command_dir(const fs::path& root, const fs::path& dir, PaletteSource source,
                      const std::optional<std::string>& plugin, std::vector<PaletteEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log_line("[commands_palette]", "read_dir " + dir.string() + " failed: " + ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      log_line("[commands_palette]", "read_dir " + dir.string() + " failed: " + ec.message());
      return;
    }
    std::error_code sec;
    const auto type = it->symlink_status(sec).type();
    // Links are never followed: a link loop or a link out of the folder is not walked.
    if (sec || type == fs::file_type::symlink) continue;
    const fs::path& path = it->path();
    if (type == fs::file_type::directory) {
      scan_command_dir(root, path, source, plugin, out);
      continue;
    }
    if (type != fs::file_type::regular || path.extension() != ".md") continue;
    const fs::path rel = path.lexically_relative(root);
    if (rel.empty()) continue;
    auto name = command_name_from_path(lossy_utf8(rel.generic_string()));
    if (!name) continue;
    std::error_code rec;
    auto text = read_file(path, rec);
    if (!text) {
      log_line("[commands_palette]", "read " + path.string() + " failed: " + rec.message());
      continue;
    }
    PaletteEntry e;
    e.name = source == PaletteSource::kPlugin && plugin ? *plugin + ":" + *name : *name;
    e.id = entry_id(source, e.name);
    e.description = split_frontmatter(*text);
    e.source = source;
    e.origin_path = path.string();
    e.plugin = plugin;
    out.push_back(std::move(e));
  }
}

namespace {
std::atomic<uint64_t> g_palette_generation{0};
}  // namespace

uint64_t palette_generation() { return g_palette_generation.load(); }
void bump_palette_generation() { g_palette_generation.fetch_add(1); }

}  // namespace tw::palette
