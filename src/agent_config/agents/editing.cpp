#include "agent_config/agents/editing.h"

#include "agent_config/agents/deny_entries.h"
#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "platform/platform.h"

namespace tw::agents {

namespace fs = std::filesystem;

std::filesystem::path claude_agent_folder(const ClaudeAgentPlaces& places, AgentScope scope) {
  if (scope == AgentScope::kPlugin) throw AppError::invalid("插件子智能体只读");
  if (scope == AgentScope::kProject) {
    if (!places.project) throw AppError::invalid("项目级子智能体需要活动工作区");
    return *places.project / "agents";
  }
  return places.family_home / "agents";
}

std::string create_agent_file(const fs::path& folder, const AgentInput& input) {
  validate_agent_name(input.name);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw AppError::io("create_dir " + folder.string() + ": " + ec.message());
  for (const auto& e : scan_agents_dir(folder, AgentScope::kUser, std::nullopt)) {
    if (e.name == input.name) throw AppError::invalid("已存在同名子智能体: " + input.name);
  }
  const fs::path file = folder / (input.name + ".md");
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) {
    throw AppError::invalid("文件已存在: " + file.string());
  }
  const std::string text = write_agent_frontmatter(std::nullopt, input);
  // A new file: exclusive, so a file that appeared meanwhile is never overwritten.
  FILE* f = std::fopen(file.c_str(), "wx");
  if (!f) throw AppError::io("write " + file.string() + ": " + std::error_code(errno, std::generic_category()).message());
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw AppError::io("write " + file.string() + ": " + std::error_code(errno, std::generic_category()).message());
  return file.string();
}

void update_agent_file(const fs::path& path, const AgentInput& input) {
  validate_agent_name(input.name);
  config_files::with_file_edit_lock(path, [&] {
    std::error_code ec;
    auto old = read_file(path, ec);
    if (!old) throw AppError::io("read " + path.string() + ": " + ec.message());
    const std::string text = write_agent_frontmatter(*old, input);
    try {
      config_files::replace_file(path, text);
    } catch (const std::system_error& e) {
      throw AppError::io("write " + path.string() + ": " + e.code().message());
    }
  });
}

void trash_agent_file(const fs::path& path) {
  try {
    platform::move_to_trash(path);
  } catch (const AppError& e) {
    throw AppError::io("delete " + path.string() + ": " + e.text());
  }
}

void update_claude_agent(std::string_view id, const ClaudeAgentPlaces& places, const AgentInput& input) {
  if (parse_agent_id(id).first == AgentScope::kPlugin) throw AppError::invalid("插件子智能体只读");
  update_agent_file(resolve_claude_agent_file(id, places, false).second, input);
}

void delete_claude_agent(std::string_view id, const ClaudeAgentPlaces& places) {
  if (parse_agent_id(id).first == AgentScope::kPlugin) throw AppError::invalid("插件子智能体只读");
  trash_agent_file(resolve_claude_agent_file(id, places, false).second);
}

void set_claude_agent_enabled(const ClaudeAgentPlaces& places, std::string_view name, AgentScope scope,
                              const std::optional<std::string>& plugin, bool enabled) {
  fs::path file;
  if (scope == AgentScope::kProject) {
    if (!places.project) throw AppError::invalid("项目级需要活动工作区");
    file = *places.project / "settings.local.json";
  } else {
    file = places.family_home / "settings.json";
  }
  set_denied_in_file(file, agent_deny_entry(name, plugin), !enabled);
}

}  // namespace tw::agents
