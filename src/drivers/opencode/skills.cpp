#include <unordered_set>

#include "base/core/core.h"
#include "base/json/json.h"
#include "base/json/limited.h"
#include "drivers/opencode/opencode.h"
#include "drivers/opencode/text_util.h"

namespace tw::opencode {

namespace {

using palette::SkillScope;

struct SkillFolder {
  fs::path dir;
  SkillScope scope;
};

std::vector<SkillFolder> skill_folders(const fs::path& config_home, const fs::path& home,
                                       const std::optional<fs::path>& workspace) {
  std::vector<SkillFolder> out;
  if (workspace) {
    out.push_back({*workspace / ".opencode" / "skills", SkillScope::kWorkspace});
    out.push_back({*workspace / ".claude" / "skills", SkillScope::kWorkspace});
    out.push_back({*workspace / ".agents" / "skills", SkillScope::kWorkspace});
  }
  out.push_back({config_home / "opencode" / "skills", SkillScope::kUser});
  out.push_back({home / ".claude" / "skills", SkillScope::kUser});
  out.push_back({home / ".agents" / "skills", SkillScope::kUser});
  return out;
}

// A string rule decides by being "deny"; a missing or non-string rule falls to "*".
bool skill_enabled(const Json& rules, const std::string& key) {
  if (!rules.is_object() || rules.empty()) return true;
  auto decide = [&](const std::string& name) -> std::optional<bool> {
    auto it = rules.find(name);
    if (it == rules.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>() != "deny";
  };
  if (auto d = decide(key)) return *d;
  if (auto d = decide("*")) return *d;
  return true;
}

}  // namespace

Json read_managed_permission(const fs::path& config_home) {
  std::error_code ec;
  auto text = read_file(config_home / "opencode" / "opencode.json", ec);
  if (!text) return Json::object();
  Json value = tw::json::parse_limited<Json>(*text, false);
  if (value.is_discarded() || !value.is_object()) return Json::object();
  auto it = value.find("permission");
  return it == value.end() ? Json::object() : *it;
}

std::vector<OpencodeSkill> collect_opencode_skills(const fs::path& config_home, const fs::path& home,
                                                   const std::optional<fs::path>& workspace) {
  Json permission = read_managed_permission(config_home);
  Json rules = permission.is_object() && permission.contains("skill") && permission["skill"].is_object()
                   ? permission["skill"]
                   : Json();
  std::vector<OpencodeSkill> out;
  std::unordered_set<std::string> taken;
  for (const auto& folder : skill_folders(config_home, home, workspace)) {
    for (auto& entry : palette::scan_skill_dirs(folder.dir, std::nullopt, folder.scope, true)) {
      if (!taken.insert(entry.name).second) continue;
      OpencodeSkill skill;
      skill.key = entry.name;
      skill.name = entry.name;
      skill.description = std::move(entry.description);
      skill.path = std::move(entry.origin_path);
      skill.scope = folder.scope;
      skill.id = std::string(palette::skill_scope_name(folder.scope)) + "|" + skill.path;
      skill.enabled = skill_enabled(rules, skill.key);
      out.push_back(std::move(skill));
    }
  }
  return out;
}

OpencodeMessageReply read_opencode_message_reply(std::string_view body) {
  // The strict reader refuses a second `parts` and a `parts` that is not a list with the
  // usual texts; the values themselves are then taken from an ordinary parse.
  json::read_text(body, [](const json::Node& root) {
    json::Record("OpencodeMessageReply")
        .defaulted("parts", [](const json::Node& v) { json::as_list(v, [](const json::Node&) { return 0; }); })
        .read(root);
  });
  Json value = tw::json::parse_limited<Json>(body, false);
  OpencodeMessageReply reply;
  const Json* parts = nullptr;
  if (value.is_object()) {
    auto it = value.find("parts");
    if (it != value.end()) parts = &*it;
  } else if (value.is_array() && !value.empty()) {
    parts = &value[0];
  }
  if (parts && parts->is_array()) reply.parts.assign(parts->begin(), parts->end());
  return reply;
}

}  // namespace tw::opencode
