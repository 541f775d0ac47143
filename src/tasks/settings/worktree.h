// Private to the config commands room: git's worktree list and the reconcile decision,
// exposed for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git.h"

namespace tw::config_cmds {

// Worktrees are git's records: listed by src/git.
using Worktree = git::GitWorktree;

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
