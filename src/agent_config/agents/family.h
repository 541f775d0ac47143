// The sub-agent commands' view of one agent family, built where the family's rules live
// and put in the map by the app; the commands read the arguments, look up the workspace,
// and run the family's operation on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/agents/frontmatter.h"
#include "agent_config/agents/listing.h"
#include "store/enums.h"

namespace tw::dispatch {
class Dispatcher;
}

namespace tw::agents {

// What an operation is given: the active workspace's root, and every known workspace's
// root (for the changes whose id names a project file without naming its workspace).
struct AgentPlace {
  std::optional<std::filesystem::path> root;
  std::vector<std::filesystem::path> workspaces;
};

struct AgentFamily {
  std::function<std::vector<AgentEntry>(const AgentPlace&)> list;
  std::function<AgentDetail(const AgentPlace&, const std::string& id)> read;
  std::function<std::string(const AgentPlace&, AgentScope, const AgentInput&)> create;
  std::function<void(const AgentPlace&, const std::string& id, const AgentInput&)> update;
  std::function<void(const AgentPlace&, const std::string& id)> remove;
  std::function<void(const AgentPlace&, const std::string& name, AgentScope, const std::optional<std::string>& plugin,
                     bool enabled)>
      set_enabled;
  // The folder open_agents_dir shows; unset means the folder commands' default folder.
  std::function<std::filesystem::path()> user_dir;
};
using AgentFamilies = std::map<store::CliKind, AgentFamily>;

// list_agents, read_agent, create_agent, update_agent, delete_agent, set_agent_enabled.
// A family without an entry answers Invalid "子智能体设置暂不支持 {product}".
void register_agent_commands(dispatch::Dispatcher& d, std::shared_ptr<const AgentFamilies> families);
// open_agents_dir (the family's user folder, created first) and reveal_agent_file.
// `default_user_dir` is the folder of a family that has none of its own.
void register_agent_folder_commands(dispatch::Dispatcher& d, std::shared_ptr<const AgentFamilies> families,
                                    std::function<std::filesystem::path()> default_user_dir);

}  // namespace tw::agents
