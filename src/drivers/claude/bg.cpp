// Background tasks of a live process: output paths and registration (the record itself,
// its class and its `bgtask/changed` payload are agent_io's). Registration runs under the
// registry lock; reports go out after.
#include <fstream>
#include <sstream>

#include "base/json/limited.h"
#include "drivers/claude/background.h"
#include "drivers/claude/json_util.h"
#include "drivers/claude/process.h"
#include "session/files.h"

namespace tw::claude {

using namespace detail;

std::optional<std::string> parse_bg_output_path(std::string_view text) {
  static constexpr std::string_view kMarker = "Output is being written to: ";
  size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + kMarker.size();
  size_t end = text.find(".output", from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, end + 7 - from));
}

std::optional<BgTask> register_agent_from_meta(ClaudeProcess& proc, const fs::path& subagents_dir,
                                               const std::string& agent_id, const std::string& status,
                                               const std::optional<std::string>& description) {
  // The agent id becomes part of a file name: refuse ids that could leave the folder.
  if (!session::is_file_name_id(agent_id)) return std::nullopt;
  std::ifstream in(subagents_dir / ("agent-" + agent_id + ".meta.json"), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  Json meta = tw::json::parse_limited<Json>(buf.str(), false);
  if (meta.is_discarded()) return std::nullopt;
  const std::string* tool_use_id = str_ptr(field(meta, "toolUseId"));
  if (tool_use_id == nullptr) return std::nullopt;
  std::optional<std::string> name = opt_text(&meta, "name");
  proc.subagent_tool_use_ids.insert(*tool_use_id);
  auto it = proc.bg_tasks.find(agent_id);
  if (it == proc.bg_tasks.end()) {
    BgTask task{*tool_use_id, "local_agent", description.value_or(""), status, name,
                std::nullopt, std::nullopt, BgTaskClass::kTask};
    it = proc.bg_tasks.emplace(agent_id, std::move(task)).first;
  } else {
    it->second.status = status;
    if (description) it->second.description = *description;
    it->second.name = name;
  }
  return it->second;
}

void register_bg_task(ClaudeProcess& proc, const std::string& bg_task_id, const std::string& tool_use_id,
                      const std::string& kind, const std::string& description, BgTaskClass cls,
                      std::optional<uint16_t> port, const std::optional<fs::path>& subagents_dir) {
  bool from_meta = subagents_dir &&
                   register_agent_from_meta(proc, *subagents_dir, bg_task_id, "running", description).has_value();
  if (!from_meta && !proc.bg_tasks.count(bg_task_id)) {
    std::optional<std::string> output;
    if (auto it = proc.pending_output_paths.find(tool_use_id); it != proc.pending_output_paths.end()) {
      output = std::move(it->second);
      proc.pending_output_paths.erase(it);
    }
    proc.bg_tasks.emplace(bg_task_id,
                          BgTask{tool_use_id, kind, description, "running", std::nullopt, output, port, cls});
  }
  proc.subagent_tool_use_ids.insert(tool_use_id);
}

std::optional<std::string> attach_bg_output_path(ClaudeProcess& proc, const std::string& tool_use_id,
                                                 const std::string& path) {
  for (auto& [id, task] : proc.bg_tasks) {
    if (task.tool_use_id == tool_use_id && !task.output_file) {
      task.output_file = path;
      return id;
    }
  }
  proc.pending_output_paths[tool_use_id] = path;
  return std::nullopt;
}

std::vector<std::pair<std::string, BgTask>> running_bg_tasks(const ClaudeProcess& proc) {
  std::vector<std::pair<std::string, BgTask>> out;
  for (const auto& [id, task] : proc.bg_tasks) {
    if (task.status == "running") out.emplace_back(id, task);
  }
  return out;
}

}  // namespace tw::claude
