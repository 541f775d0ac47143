// Where memory files live: the families' homes, each family's primary file of a scope, the
// auto-memory folder of a workspace, and the file name a topic gets. Paths are only built
// here; nothing is created.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace tw::memory {

enum class MemoryScope { kUser, kProject };
std::string_view scope_name(MemoryScope s);

// The six homes every slot and file listing finds first, whatever family it asks for.
struct MemoryHomes {
  std::filesystem::path claude, codex, opencode, kimi, qoder, hermes;
};

// One family's memory rules, built by the helpers below and put in a map by the app.
struct MemoryFamily {
  // The primary file of scope user; may look up a home of its own (Pi, dsh).
  std::function<std::filesystem::path(const MemoryHomes&)> user_primary;
  // The primary file of scope project, in the workspace `root`.
  std::function<std::filesystem::path(const std::filesystem::path& root)> project_primary;
  // The home whose projects/<root>/memory folder holds topic files that are listed;
  // empty for families that keep none.
  std::function<std::filesystem::path(const MemoryHomes&)> listed_topic_home;
  // The folder in the home where topics are created and deleted (".claude", ".qoder").
  std::string topic_dir = ".claude";
};
using MemoryFamilies = std::map<store::CliKind, MemoryFamily>;

// What the rules need from the drivers' side, filled by the app.
struct MemoryServices {
  std::function<std::filesystem::path()> codex_home, kimi_home, hermes_home;
  // Claude Code's project folder name for a working folder.
  std::function<std::string(std::string_view)> project_dir_name;
};

// Claude Code: ~/.claude/CLAUDE.md; <root>/CLAUDE.md, else <root>/.claude/CLAUDE.md when
// that is the one there, else <root>/CLAUDE.md; topics under ~/.claude.
MemoryFamily claude_memory_family();
// Codex: codex_agents_file of its home and of the workspace.
MemoryFamily codex_memory_family();
// AGENTS.md in the family's home (picked from the homes) and in the workspace; Qoder adds
// its topics under ~/.qoder.
MemoryFamily agents_md_memory_family(std::function<std::filesystem::path(const MemoryHomes&)> home, bool qoder_topics = false);

// AGENTS.override.md in `dir` when that is a file, else AGENTS.md.
std::filesystem::path codex_agents_file(const std::filesystem::path& dir);
// ~/.claude, or ~/.qoder. Internal "home_dir unavailable" without a home.
std::filesystem::path claude_memory_home(std::string_view dir);
// $XDG_CONFIG_HOME/opencode when that variable is not blank (joined untrimmed), else
// ~/.config/opencode.
std::filesystem::path opencode_user_config_dir();
// The six homes, in the order whose first failure is the answer.
MemoryHomes resolve_memory_homes(const MemoryServices& services);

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
