// Binding a task to a git worktree of its workspace, and checking that binding against
// git's current worktree list.
#include "tasks/settings/worktree.h"

#include <nlohmann/json.hpp>

#include "drivers/driver/driver.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/workspaces.h"
#include "tasks/settings/internal.h"

namespace tw::config_cmds {

namespace {

// The comparison form of a bound folder: either separator, ASCII letters folded to lower
// case (bytes outside ASCII compare as they are).
std::string fold_path(std::string_view p) {
  std::string s(p);
  for (char& ch : s) {
    if (ch == '\\') ch = '/';
    else if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

std::vector<Worktree> worktrees_or_empty(const std::string& folder) {
  try {
    return git::list_worktrees(folder);
  } catch (const std::exception&) {
    return {};
  }
}

const store::Workspace* find_workspace(const std::vector<store::Workspace>& all, int64_t id) {
  for (const auto& w : all) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

}  // namespace

WorktreeMatch match_task_worktree(const std::optional<std::string>& worktree_path,
                                  const std::function<bool(const std::string& folder)>& entered,
                                  const std::vector<Worktree>& worktrees) {
  if (worktree_path) {
    std::string want = fold_path(*worktree_path);
    for (const auto& w : worktrees) {
      if (!w.is_main && fold_path(w.path) == want) return {WorktreeMatch::kMatched, w};
    }
    return {WorktreeMatch::kMissing, std::nullopt};
  }
  for (const auto& w : worktrees) {
    if (!w.is_main && entered(w.path)) return {WorktreeMatch::kAdopted, w};
  }
  return {WorktreeMatch::kNone, std::nullopt};
}

void register_worktree(dispatch::Dispatcher& d) {
  d.on_sync("set_task_worktree", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t id = a.integer("taskId");
    auto path = a.opt_text("worktreePath");
    Ctx ctx = make_ctx(a);
    return [=] {
      if (!path) {
        auto g = ctx.db().lock();
        return task_json(store::set_task_worktree(*g, id, std::nullopt, std::nullopt));
      }
      std::optional<std::string> folder;
      {
        auto g = ctx.db().lock();
        store::Task t = store::get_task(*g, id);
        auto all = store::list_workspaces(*g);
        if (auto* w = find_workspace(all, t.workspace_id)) folder = w->path;
      }
      // git runs without the store lock: nothing it answers depends on the row.
      std::optional<std::string> branch;
      if (folder) {
        for (const auto& w : worktrees_or_empty(*folder)) {
          if (w.path == *path) {
            branch = w.branch;
            break;
          }
        }
      }
      auto g = ctx.db().lock();
      return task_json(store::set_task_worktree(*g, id, path, branch));
    };
  });

  d.on_sync("reconcile_task_worktree", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t id = a.integer("taskId");
    Ctx ctx = make_ctx(a);
    return [=] {
      store::Task t;
      std::string folder;
      {
        auto g = ctx.db().lock();
        t = store::get_task(*g, id);
        auto all = store::list_workspaces(*g);
        auto* w = find_workspace(all, t.workspace_id);
        if (!w) throw AppError::not_found("workspace");
        folder = w->path;
      }
      // The family's driver reads its session; a family without one adopts nothing.
      auto d = driver::find_driver(*ctx.app, t.cli_kind);
      auto entered = [&](const std::string& worktree) { return d && d->session_entered_worktree(t, worktree); };
      WorktreeMatch m = match_task_worktree(t.worktree_path, entered, worktrees_or_empty(folder));
      auto answer = [](const store::Task& task, const char* status) {
        return dispatch::Reply::json_text("{\"task\":" + task_json(task).dump() + ",\"worktreeStatus\":" +
                                          Json(status).dump() + "}");
      };
      switch (m.outcome) {
        case WorktreeMatch::kMatched:
        case WorktreeMatch::kAdopted: {
          auto g = ctx.db().lock();
          return answer(store::set_task_worktree(*g, id, m.worktree->path, m.worktree->branch), "ok");
        }
        case WorktreeMatch::kMissing: return answer(t, "missing");
        case WorktreeMatch::kNone: break;
      }
      return answer(t, "none");
    };
  });
}

}  // namespace tw::config_cmds
