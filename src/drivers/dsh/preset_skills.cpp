// The dsh skills a workspace and the user offer: SKILL.md folders and loose .md files
// in the four skill folders, each with a front matter that names and describes it.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/dsh/presets.h"
#include "platform/folders.h"

namespace tw::presets {

namespace {

// The key as a text that is not blank, trimmed; none otherwise.
std::optional<std::string> text_key(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  if (!v || !v.IsScalar()) return std::nullopt;
  std::string t(helpers::trim_ascii(v.Scalar()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace

std::optional<DshSkillFront> read_dsh_skill_front_matter(std::string_view text) {
  if (text.substr(0, 3) != "---") return std::nullopt;
  std::string_view rest = text.substr(3);
  size_t close = rest.find("---");
  std::string front(close == std::string_view::npos ? rest : rest.substr(0, close));
  YAML::Node map;
  try {
    map = YAML::Load(front);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!map.IsMap()) return std::nullopt;
  auto name = text_key(map, "name");
  auto description = text_key(map, "description");
  if (!name || !description) return std::nullopt;
  return DshSkillFront{*name, *description, text_key(map, "whenToUse")};
}

std::vector<DshSkill> list_dsh_skills(const std::optional<fs::path>& workspace_root) {
  struct Place { fs::path dir; const char* scope; bool skip_system; };
  std::vector<Place> places;
  if (workspace_root) {
    places.push_back({*workspace_root / ".dsh" / "skills", "workspace", false});
    places.push_back({*workspace_root / ".agents" / "skills", "workspace", false});
  }
  if (auto home = platform::home_dir()) {
    places.push_back({*home / ".dsh" / "skills", "user", true});
    places.push_back({*home / ".agents" / "skills", "user", false});
  }
  std::vector<DshSkill> out;
  for (const auto& place : places) {
    struct Entry { std::string name; fs::path path; bool dir; };
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(place.dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      entries.push_back({lossy_utf8(it->path().filename().string()), it->path(), it->is_directory(type_ec)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const auto& e : entries) {
      // The harness's own skills are its business, not the user's list.
      if (place.skip_system && e.name == ".system") continue;
      fs::path file;
      if (e.dir) {
        file = e.path / "SKILL.md";
        std::error_code f_ec;
        if (!fs::is_regular_file(file, f_ec)) continue;
      } else if (e.name.size() > 2 && e.name.ends_with(".md")) {
        file = e.path;
      } else {
        continue;
      }
      auto text = read_text(file);
      if (!text) continue;
      auto front = read_dsh_skill_front_matter(*text);
      if (!front) continue;
      if (std::any_of(out.begin(), out.end(), [&](const DshSkill& s) { return s.name == front->name; })) continue;
      std::string description = front->description;
      if (front->when_to_use) description += " — " + *front->when_to_use;
      out.push_back({front->name, description, lossy_utf8(file.string()), place.scope});
    }
  }
  return out;
}

}  // namespace tw::presets
