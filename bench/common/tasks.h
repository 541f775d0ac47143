// A workspace's worth of generated tasks, shared by the benchmarks that list them (in
// process and over the wire).
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <string>

#include "store/connection.h"
#include "store/enums.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::bench {

// Tasks shaped like a long-used workspace: most have a session, many a provider or a
// worktree, titles in Chinese and English, several families.
inline void fill(tw::store::Conn& c, int64_t ws, int count) {
  std::mt19937 rng(11);
  const char* titles[] = {"修复登录页面的样式问题", "Refactor the store layer", "添加单元测试和基准测试",
                          "Investigate flaky CI run", "实现模型供应商配置页面", "Review pull request #482"};
  using namespace tw::store;
  const CliKind kinds[] = {CliKind::kClaude, CliKind::kClaude, CliKind::kCodex, CliKind::kOpencode, CliKind::kKimi};
  in_transaction(c, [&] {
    for (int i = 0; i < count; ++i) {
      std::optional<std::string> provider;
      if (i % 3 == 0) provider = "deepseek";
      Task t = insert_task(c, ws, std::string(titles[i % 6]) + " " + std::to_string(i), Model::kOpus,
                           Effort::kHigh, PermissionMode::kBypassPermissions, kinds[rng() % 5], provider,
                           provider ? std::optional<std::string>("deepseek-v4-pro") : std::nullopt);
      if (i % 10 != 0) {
        char uuid[64];
        std::snprintf(uuid, sizeof uuid, "%08x-1b7d-4c55-9a0e-%012x", static_cast<unsigned>(rng()), i);
        set_claude_session_id(c, t.id, uuid);
      }
      if (i % 4 == 0) set_task_worktree(c, t.id, "/home/dev/project/.worktrees/task-" + std::to_string(i),
                                        "tw/task-" + std::to_string(i));
      if (i % 7 == 0) set_codex_config(c, t.id, CodexEffort::kHigh, CodexApproval::kFullAccess);
    }
    // Spread the activity times so that the ORDER BY has work to do.
    sqlite3_exec(c.db(),
                 "UPDATE tasks SET last_activity_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + (id * 7919) % 5000000, 'unixepoch')",
                 nullptr, nullptr, nullptr);
  });
}

}  // namespace tw::bench
