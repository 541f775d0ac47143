#include "drivers/opencode/agent_family.h"

#include <algorithm>

#include "base/config_files/config_files.h"
#include "base/core/core.h"

namespace tw::opencode {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> opencode_project_roots(const OpencodeAgentPlaces& p) {
  std::vector<fs::path> out;
  if (p.root) out.push_back(*p.root / ".opencode" / "agents");
  for (const auto& w : p.workspaces) out.push_back(w / ".opencode" / "agents");
  return out;
}

}  // namespace

std::vector<agents::AgentEntry> list_opencode_agents(const OpencodeAgentPlaces& p) {
  std::vector<agents::AgentEntry> out;
  auto add = [&out](const fs::path& folder, agents::AgentScope scope) {
    for (auto& e : agents::scan_agents_dir(folder, scope, std::nullopt)) {
      agents::ParsedAgent a;
      std::error_code ec;
      if (auto text = read_file(e.origin_path, ec)) a = agents::parse_agent_markdown(*text);
      if (a.mode == "primary") continue;
      if (std::any_of(out.begin(), out.end(), [&](const agents::AgentEntry& x) { return x.name == e.name; })) continue;
      e.enabled = a.disable != true;
      out.push_back(std::move(e));
    }
  };
  if (p.root) add(*p.root / ".opencode" / "agents", agents::AgentScope::kProject);
  add(p.config_home / "opencode" / "agents", agents::AgentScope::kUser);
  return out;
}

agents::AgentDetail read_opencode_agent(std::string_view id, const OpencodeAgentPlaces& p) {
  auto [scope, path] = agents::resolve_agent_file(id, {p.config_home / "opencode" / "agents"}, opencode_project_roots(p), {});
  agents::ParsedAgent a = agents::read_agent_markdown_file(path);
  agents::AgentDetail d = agents::agent_detail_of(path, scope, a);
  d.enabled = a.disable != true;
  return d;
}

void set_opencode_agent_enabled(const OpencodeAgentPlaces& p, std::string_view name, agents::AgentScope scope, bool enabled) {
  if (scope == agents::AgentScope::kPlugin) throw AppError::invalid("opencode 无插件子智能体");
  fs::path folder;
  if (scope == agents::AgentScope::kProject) {
    if (!p.root) throw AppError::invalid("项目级需要活动工作区");
    folder = *p.root / ".opencode" / "agents";
  } else {
    folder = p.config_home / "opencode" / "agents";
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw AppError::invalid("agents 目录不存在: " + folder.string());
  for (const auto& e : agents::scan_agents_dir(folder, scope, std::nullopt)) {
    if (e.name != name) continue;
    const fs::path file = e.origin_path;
    config_files::with_file_edit_lock(file, [&] {
      std::error_code rec;
      auto text = read_file(file, rec);
      if (!text) throw AppError::io("read " + file.string() + ": " + rec.message());
      const std::string out = agents::set_agent_disable_flag(*text, !enabled);
      try {
        config_files::replace_file(file, out);
      } catch (const std::system_error& se) {
        throw AppError::io("write " + file.string() + ": " + se.code().message());
      }
    });
    return;
  }
  throw AppError::invalid("未找到子智能体: " + std::string(name));
}

agents::AgentFamily opencode_agent_family(std::function<fs::path()> config_home) {
  using agents::AgentInput;
  using agents::AgentPlace;
  using agents::AgentScope;
  auto places = [config_home](const AgentPlace& p) { return OpencodeAgentPlaces{config_home(), p.root, p.workspaces}; };
  constexpr std::string_view kReadOnly = "opencode 子智能体只读(改 .opencode/agents/*.md 的 frontmatter)";
  agents::AgentFamily f;
  f.list = [places](const AgentPlace& p) { return list_opencode_agents(places(p)); };
  f.read = [places](const AgentPlace& p, const std::string& id) { return read_opencode_agent(id, places(p)); };
  f.create = [kReadOnly](const AgentPlace&, AgentScope, const AgentInput&) -> std::string {
    throw AppError::invalid(std::string(kReadOnly));
  };
  f.update = [kReadOnly](const AgentPlace&, const std::string&, const AgentInput&) { throw AppError::invalid(std::string(kReadOnly)); };
  f.remove = [kReadOnly](const AgentPlace&, const std::string&) { throw AppError::invalid(std::string(kReadOnly)); };
  f.set_enabled = [places](const AgentPlace& p, const std::string& name, AgentScope scope, const std::optional<std::string>&,
                           bool enabled) { set_opencode_agent_enabled(places(p), name, scope, enabled); };
  return f;
}

}  // namespace tw::opencode
