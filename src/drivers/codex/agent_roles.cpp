#include "drivers/codex/agent_roles.h"

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/codex/cli.h"
#include "drivers/launch/cli_path.h"

namespace tw::codex {

namespace fs = std::filesystem;
using config_files::TomlValue;

namespace {

std::optional<std::string> text_of(const TomlValue& table, std::string_view key) {
  const TomlValue* v = table.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

const TomlValue* roles_of(const std::optional<TomlValue>& agents) {
  // Written inline at the root (agents = { … }) it is not a roles table.
  return agents && agents->is_table() ? &*agents : nullptr;
}

}  // namespace

std::vector<agents::AgentEntry> list_codex_agents() {
  const fs::path config = codex::codex_home_dir() / "config.toml";
  std::vector<agents::AgentEntry> out;
  std::optional<TomlValue> table;
  try {
    table = config_files::read_toml_document(config).get({"agents"});
  } catch (const AppError&) {
    return out;
  }
  const TomlValue* roles = roles_of(table);
  if (!roles) return out;
  for (const auto& [name, value] : roles->entries()) {
    agents::AgentEntry e;
    e.id = "codex|" + name;
    e.name = name;
    if (value.is_table_like()) e.description = text_of(value, "description").value_or("");
    e.origin_path = config.string();
    out.push_back(std::move(e));
  }
  return out;
}

agents::AgentDetail read_codex_agent(std::string_view role) {
  const fs::path config = codex::codex_home_dir() / "config.toml";
  std::optional<TomlValue> table = config_files::read_toml_document(config).get({"agents"});
  const TomlValue* roles = roles_of(table);
  const TomlValue* entry = roles ? roles->find(role) : nullptr;
  if (!entry || !entry->is_table_like()) throw AppError::not_found("Codex 角色不存在:" + std::string(role));
  agents::AgentDetail d;
  d.name = std::string(role);
  d.description = text_of(*entry, "description").value_or("");
  if (auto file = text_of(*entry, "config_file")) {
    fs::path path(*file);
    if (path.is_relative()) path = config.parent_path() / path;
    try {
      config_files::TomlDocument own = config_files::read_toml_document(path);
      if (auto v = own.get({"developer_instructions"}); v && v->is_string()) d.system_prompt = *v->as_string();
      if (auto v = own.get({"description"}); v && v->is_string()) d.description = *v->as_string();
    } catch (const AppError&) {
      // An unreadable role file only leaves the prompt empty.
    }
  }
  d.origin_path = config.string();
  return d;
}

agents::AgentFamily codex_agent_family() {
  constexpr std::string_view kReadOnly = "Codex 子智能体只读(在 ~/.codex/config.toml 的 [agents] 配置)";
  agents::AgentFamily f;
  f.list = [](const agents::AgentPlace&) { return list_codex_agents(); };
  f.read = [](const agents::AgentPlace&, const std::string& id) {
    size_t bar = id.find('|');
    return read_codex_agent(bar == std::string::npos ? std::string_view(id) : std::string_view(id).substr(bar + 1));
  };
  f.create = [kReadOnly](const agents::AgentPlace&, agents::AgentScope, const agents::AgentInput&) -> std::string {
    throw AppError::invalid(std::string(kReadOnly));
  };
  f.update = [kReadOnly](const agents::AgentPlace&, const std::string&, const agents::AgentInput&) {
    throw AppError::invalid(std::string(kReadOnly));
  };
  f.remove = [kReadOnly](const agents::AgentPlace&, const std::string&) { throw AppError::invalid(std::string(kReadOnly)); };
  f.set_enabled = [](const agents::AgentPlace&, const std::string&, agents::AgentScope, const std::optional<std::string>&, bool) {
    throw AppError::invalid("Codex 子智能体无单独启停");
  };
  return f;
}

}  // namespace tw::codex
