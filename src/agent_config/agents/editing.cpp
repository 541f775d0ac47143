#include "agent_config/agents/editing.h"

#include "agent_config/agents/deny_entries.h"
#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "platform/trash.h"

namespace tw::agents {

namespace fs = std::filesystem;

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

}  // namespace tw::agents
