// Private to the config commands room: git's worktree list and the reconcile decision,
// exposed for tests.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/snapshot.h"

namespace tw::config_cmds {

// Worktrees are git's records: listed by src/git.
using Worktree = git::GitWorktree;

struct WorktreeMatch {
  enum Outcome { kMatched, kMissing, kAdopted, kNone } outcome = kNone;
  std::optional<Worktree> worktree;  // for kMatched and kAdopted
};
// Linked worktrees only. A bound task matches its folder (separator and ASCII case
// ignored) or is missing; an unbound one adopts the first worktree for which `entered`
// says the task's session shows the agent inside a worktree it entered.
WorktreeMatch match_task_worktree(const std::optional<std::string>& worktree_path,
                                  const std::function<bool(const std::string& folder)>& entered,
                                  const std::vector<Worktree>& worktrees);

}  // namespace tw::config_cmds
