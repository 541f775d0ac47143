// The workspace panel's git commands: argument reading, the folder lookup, and the git work
// on the blocking pool.
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "git/git.h"
#include "platform/cancel.h"

namespace tw::git {

namespace {

namespace asio = boost::asio;
using dispatch::Json;

// Runs `job` on the blocking pool. An AppError passes through unchanged; any other failure
// becomes Internal "后台任务失败: ...".
template <class F>
asio::awaitable<dispatch::Reply> on_blocking(dispatch::App& app, F job) {
  auto wrapped = [job = std::move(job)]() -> asio::awaitable<dispatch::Reply> {
    try {
      co_return job();
    } catch (const AppError&) {
      throw;
    } catch (const std::exception& e) {
      throw AppError::internal(std::string("后台任务失败: ") + e.what());
    }
  };
  co_return co_await asio::co_spawn(app.blocking(), wrapped, asio::use_awaitable);
}

// The answers keep their records' field order: parsing them into a Json would sort the keys.
dispatch::Reply snapshot_answer(const GitSnapshot& s) { return dispatch::Reply::json_text(serialize_git_snapshot(s)); }

// Texts from git may hold bytes that are not UTF-8; the wire's writer replaces them.
dispatch::Reply ordered_answer(const nlohmann::ordered_json& j) { return dispatch::Reply(j); }

dispatch::Reply worktrees_answer(const std::vector<GitWorktree>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& w : list) arr.push_back(git_worktree_json(w));
  return dispatch::Reply(arr);
}

std::string require_folder(const std::optional<std::string>& folder, int64_t id) {
  if (!folder) throw AppError::not_found("workspace " + std::to_string(id));
  return *folder;
}

// A command whose body is: find the folder, then one blocking job on it.
template <class Find, class Job>
dispatch::AsyncBody folder_job(dispatch::Args& a, Find find, Job job) {
  auto st = a.state_ptr<state::AppState>("app");
  dispatch::App* app = &a.app();
  return [app, st, find = std::move(find), job = std::move(job)]() -> asio::awaitable<dispatch::Reply> {
    std::string folder = find(*st->db);
    auto bound = [folder, job] { return job(folder); };
    co_return co_await on_blocking(*app, std::move(bound));
  };
}

// The pushes and commits running now, by repository folder, so that the window can end
// them: git keeps no time limit of its own, and a hook or a remote may never answer.
class RunningOps {
 public:
  static RunningOps& get() {
    static auto* ops = new RunningOps;  // never destroyed: pool jobs may outlive static teardown
    return *ops;
  }
  using Entry = std::multimap<std::string, std::shared_ptr<platform::CancelToken>>::iterator;
  Entry add(const std::string& folder, std::shared_ptr<platform::CancelToken> token) {
    std::lock_guard lock(mu_);
    return by_folder_.emplace(folder, std::move(token));
  }
  void remove(Entry e) {
    std::lock_guard lock(mu_);
    by_folder_.erase(e);
  }
  void cancel(const std::string& folder) {
    std::lock_guard lock(mu_);
    auto [begin, end] = by_folder_.equal_range(folder);
    for (auto it = begin; it != end; ++it) it->second->cancel();
  }

 private:
  std::mutex mu_;
  std::multimap<std::string, std::shared_ptr<platform::CancelToken>> by_folder_;
};

// One push or commit that git_cancel can reach, from before its job waits for the pool
// until the job has ended.
class CancellableOp {
 public:
  explicit CancellableOp(const std::string& folder)
      : token_(std::make_shared<platform::CancelToken>()), entry_(RunningOps::get().add(folder, token_)) {}
  ~CancellableOp() { RunningOps::get().remove(entry_); }
  CancellableOp(const CancellableOp&) = delete;
  CancellableOp& operator=(const CancellableOp&) = delete;
  const platform::CancelToken* token() const { return token_.get(); }

 private:
  std::shared_ptr<platform::CancelToken> token_;
  RunningOps::Entry entry_;
};

// folder_job for the two commands the window may cancel: `job` gets the op's token.
template <class Job>
dispatch::AsyncBody cancellable_job(dispatch::Args& a, int64_t id, std::optional<std::string> worktree, Job job) {
  auto st = a.state_ptr<state::AppState>("app");
  dispatch::App* app = &a.app();
  return [app, st, id, worktree, job = std::move(job)]() -> asio::awaitable<dispatch::Reply> {
    std::string folder = require_folder(git_repo_dir(*st->db, id, worktree), id);
    auto op = std::make_shared<CancellableOp>(folder);
    auto bound = [folder, job, op] { return job(folder, op->token()); };
    co_return co_await on_blocking(*app, std::move(bound));
  };
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("git_refresh", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto id = a.opt_integer("workspaceId");
    auto worktree = a.opt_text("worktreePath");
    auto st = a.state_ptr<state::AppState>("app");
    auto watch = a.state_ptr<GitWatchState>("gitState");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      auto folder = git_repo_dir(*st->db, id, worktree);
      // The target moves before the scan: a change made meanwhile already reports here.
      // Both touch the disk, so both run on the blocking pool, never on an io thread.
      auto job = [watch, id, folder] {
        retarget_git_watch(*watch, id, folder);
        return folder ? snapshot_answer(scan_git_status(*folder)) : snapshot_answer(GitSnapshot{});
      };
      co_return co_await on_blocking(*app, std::move(job));
    };
  });

  d.on_async("git_checkout", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("workspaceId");
    std::string name = a.text("name");
    bool track = a.flag("track");
    return folder_job(
        a, [id](const store::StoreHandle& db) { return require_folder(git_workspace_path(db, id), id); },
        [name, track](const std::string& f) { return snapshot_answer(git_checkout_branch(f, name, track)); });
  });

  d.on_async("git_create_and_checkout", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("workspaceId");
    std::string name = a.text("name");
    return folder_job(
        a, [id](const store::StoreHandle& db) { return require_folder(git_workspace_path(db, id), id); },
        [name](const std::string& f) { return snapshot_answer(git_create_branch(f, name)); });
  });

  d.on_async("git_commit", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("workspaceId");
    std::string message = a.text("message");
    auto worktree = a.opt_text("worktreePath");
    return cancellable_job(a, id, worktree, [message](const std::string& f, const platform::CancelToken* cancel) {
      return snapshot_answer(git_commit_all(f, message, cancel));
    });
  });

  d.on_async("git_push", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("workspaceId");
    auto worktree = a.opt_text("worktreePath");
    return cancellable_job(a, id, worktree, [](const std::string& f, const platform::CancelToken* cancel) {
      return snapshot_answer(git_push_current(f, cancel));
    });
  });

  // Ends the push or commit running on the repository the same arguments name; either
  // then answers "git command failed: 已取消". Nothing running: nothing happens.
  d.on_async("git_cancel", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("workspaceId");
    auto worktree = a.opt_text("worktreePath");
    auto st = a.state_ptr<state::AppState>("app");
    return [st, id, worktree]() -> asio::awaitable<Json> {
      if (auto folder = git_repo_dir(*st->db, id, worktree)) RunningOps::get().cancel(*folder);
      co_return Json();
    };
  });

  d.on_async("git_worktree_list", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("workspaceId");
    return folder_job(
        a, [id](const store::StoreHandle& db) { return require_folder(git_workspace_path(db, id), id); },
        [](const std::string& f) { return worktrees_answer(list_worktrees(f)); });
  });

  d.on_async("git_worktree_add", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("workspaceId");
    std::string path = a.text("path");
    std::string branch = a.text("branch");
    auto base = a.opt_text("base");
    bool create = a.flag("createBranch");
    return folder_job(
        a, [id](const store::StoreHandle& db) { return require_folder(git_workspace_path(db, id), id); },
        [=](const std::string& f) { return worktrees_answer(add_worktree(f, path, branch, base, create)); });
  });

  d.on_async("git_worktree_remove", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("workspaceId");
    std::string path = a.text("path");
    bool force = a.flag("force");
    auto hooks = a.app().try_state<GitHooks>();
    return folder_job(
        a, [id](const store::StoreHandle& db) { return require_folder(git_workspace_path(db, id), id); },
        [=](const std::string& f) {
          // The terminals working inside the worktree end first (a relative path is
          // taken from the repository folder, as git takes it).
          if (hooks && hooks->kill_terminals_under_path) {
            std::filesystem::path target(path);
            if (target.is_relative()) target = std::filesystem::path(f) / target;
            hooks->kill_terminals_under_path(target.lexically_normal().string());
          }
          return worktrees_answer(remove_worktree(f, path, force));
        });
  });

  d.on_async("git_log_graph", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("workspaceId");
    uint32_t skip = a.u32("skip");
    uint32_t count = a.u32("count");
    return folder_job(
        a, [id](const store::StoreHandle& db) { return require_folder(git_workspace_path(db, id), id); },
        [skip, count](const std::string& f) { return ordered_answer(log_graph_page_json(git_log_page(f, skip, count))); });
  });

  d.on_async("git_review_files", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("workspaceId");
    std::string mode = a.text("mode");
    auto worktree = a.opt_text("worktreePath");
    return folder_job(
        a,
        [id, worktree](const store::StoreHandle& db) { return require_folder(git_repo_dir(db, id, worktree), id); },
        [mode](const std::string& f) {
          return ordered_answer(review_files_json(review_files_for_mode(f, parse_review_mode(mode))));
        });
  });

  d.on_async("git_review_file_diff", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t id = a.integer("workspaceId");
    std::string mode = a.text("mode");
    std::string path = a.text("path");
    auto worktree = a.opt_text("worktreePath");
    return folder_job(
        a,
        [id, worktree](const store::StoreHandle& db) { return require_folder(git_repo_dir(db, id, worktree), id); },
        [mode, path](const std::string& f) {
          return ordered_answer(nlohmann::ordered_json(review_file_diff_text(f, parse_review_mode(mode), path)));
        });
  });
}

}  // namespace tw::git
