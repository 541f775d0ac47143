// Private to the config commands room: git's worktree list and the reconcile decision,
// exposed for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::config_cmds {

struct Worktree {
  std::string path;                   // as git prints it
  std::optional<std::string> branch;  // short name; none when detached
  bool is_main = false;               // the first entry
  bool operator==(const Worktree&) const = default;
};

// `git worktree list --porcelain` output; bare entries left out.
std::vector<Worktree> parse_worktree_porcelain(std::string_view text);
// Runs git in `folder`. Throws AppError git_not_found / git_command.
std::vector<Worktree> list_worktrees(const std::filesystem::path& folder);

struct WorktreeMatch {
  enum Outcome { kMatched, kMissing, kAdopted, kNone } outcome = kNone;
  std::optional<Worktree> worktree;  // for kMatched and kAdopted
};
// Linked worktrees only. A bound task matches its folder (separator and ASCII case
// ignored) or is missing; an unbound one adopts the first worktree whose session
// transcript shows the agent inside an entered worktree.
WorktreeMatch match_task_worktree(const std::optional<std::string>& worktree_path,
                                  const std::optional<std::string>& session_id, bool qoder,
                                  const std::vector<Worktree>& worktrees);

}  // namespace tw::config_cmds
