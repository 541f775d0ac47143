// Where memory files live: the families' homes, each family's primary file of a scope, the
// auto-memory folder of a workspace, and the file name a topic gets. Paths are only built
// here; nothing is created. Each family's own rules live in its room.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/enums.h"

namespace tw::memory {

enum class MemoryScope { kUser, kProject };
std::string_view scope_name(MemoryScope s);

// The homes every slot and file listing finds first, whatever family it asks for, by the
// family whose home each one is.
using MemoryHomes = std::map<store::CliKind, std::filesystem::path>;

// One family's memory rules, built by the helpers below and put in a map by the app.
struct MemoryFamily {
  // The primary file of scope user; may look up a home of its own.
  std::function<std::filesystem::path(const MemoryHomes&)> user_primary;
  // The primary file of scope project, in the workspace `root`.
  std::function<std::filesystem::path(const std::filesystem::path& root)> project_primary;
  // The home whose projects/<root>/memory folder holds topic files that are listed;
  // empty for families that keep none.
  std::function<std::filesystem::path(const MemoryHomes&)> listed_topic_home;
  // The folder in the home where topics are created and deleted; empty: the default
  // family's.
  std::string topic_dir;
};
using MemoryFamilies = std::map<store::CliKind, MemoryFamily>;

// What the rules need from the drivers' side, filled by the app.
struct MemoryServices {
  // The shared homes, found in this order before every listing; the first failure is the
  // answer.
  std::vector<std::pair<store::CliKind, std::function<std::filesystem::path()>>> homes;
  // The project folder name the topic-keeping family gives a working folder.
  std::function<std::string(std::string_view)> project_dir_name;
  // The family of a topic command that names none, whose topic folder a family without
  // one of its own uses.
  store::CliKind default_family{};
};

// AGENTS.md in the family's home (picked from the homes) and in the workspace. With
// `topics`, the family lists its topics in that home and makes them under ~/<topic_dir>.
MemoryFamily agents_md_memory_family(std::function<std::filesystem::path(const MemoryHomes&)> home,
                                     std::optional<std::string> topic_dir = std::nullopt);

// ~/<dir>. Internal "home_dir unavailable" without a home.
std::filesystem::path memory_home_folder(std::string_view dir);
// The homes, in the order whose first failure is the answer.
MemoryHomes resolve_memory_homes(const MemoryServices& services);
// True when `p` is a regular file (links followed); false on any error.
bool is_memory_file(const std::filesystem::path& p);

// The slot's file. Invalid "项目级记忆需要活动工作区" for project without a root.
std::filesystem::path primary_memory_path(const MemoryFamily& family, MemoryScope scope, const MemoryHomes& homes,
                                          const std::optional<std::filesystem::path>& root);
// home/projects/<project_dir_name(root with its links resolved)>/memory: where claude,
// running in the workspace, keeps its topics.
std::filesystem::path auto_memory_dir(const std::filesystem::path& home, const std::filesystem::path& root,
                                      const MemoryServices& services);
// The folder named after the root as opened, for a root reached through a link; none
// otherwise. Topics made there were never read by claude.
std::optional<std::filesystem::path> linked_auto_memory_dir(const std::filesystem::path& home,
                                                            const std::filesystem::path& root,
                                                            const MemoryServices& services);
// Moves the linked folder's entries into auto_memory_dir; a name both hold stays in the
// linked folder. Io "mkdir memory dir: {}".
void adopt_linked_memory_topics(const std::filesystem::path& home, const std::filesystem::path& root,
                                const MemoryServices& services);
// The topic's file name ("{}.md"), or Invalid "文件名不能为空", "文件名过长",
// "文件名包含非法字符".
std::string memory_topic_file_name(std::string_view name);

}  // namespace tw::memory
