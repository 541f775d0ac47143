// The workspace panel's git commands: argument reading, the folder lookup, and the git work
// on the folder's lane.
#include <exception>
#include <functional>
#include <map>
#include <type_traits>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "git/git.h"
#include "git/lanes.h"
#include "git/log_graph.h"
#include "git/ops.h"
#include "git/review.h"
#include "git/run_git.h"
#include "git/snapshot.h"
#include "git/watch.h"
#include "platform/cancel.h"

namespace tw::git {

namespace {

namespace asio = boost::asio;
using dispatch::Json;

using Done = std::function<void(std::exception_ptr, dispatch::Reply)>;

// Runs `job` on `folder`'s lane and hands its answer to `done` there. An AppError passes
// through unchanged; any other failure becomes Internal "后台任务失败: ...".
template <class F>
void run_on_lane(const std::string& folder, F job, Done done) {
  auto work = [job = std::move(job), done]() mutable {
    std::exception_ptr error;
    dispatch::Reply reply;
    try {
      reply = job();
    } catch (const AppError&) {
      error = std::current_exception();
    } catch (const std::exception& e) {
      error = std::make_exception_ptr(AppError::internal(std::string("后台任务失败: ") + e.what()));
    }
    done(error, std::move(reply));
  };
  if (!submit_git_work(folder, std::move(work))) {
    done(std::make_exception_ptr(AppError::internal("后台任务失败: no thread for " + folder)), dispatch::Reply());
  }
}

// A completion that resumes the awaiting coroutine on its own executor.
template <class Handler>
Done resume_with(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  auto work = std::make_shared<decltype(asio::make_work_guard(asio::get_associated_executor(*shared)))>(
      asio::make_work_guard(asio::get_associated_executor(*shared)));
  return [shared, work](std::exception_ptr error, dispatch::Reply reply) {
    asio::post(work->get_executor(), [shared, work, error, reply = std::move(reply)]() mutable {
      (*shared)(error, std::move(reply));
    });
  };
}

// Suspends until `start` has been handed the completion and the work it started has called
// it. GCC 12 destroys a temporary of class type twice when it is created inside a co_await
// expression: `start` is a named object here, and so is everything handed to it.
template <class Start>
asio::awaitable<dispatch::Reply> completed_by(Start&& given) {
  std::decay_t<Start> start(std::forward<Start>(given));
  auto initiate = [&start](auto handler) { start(resume_with(std::move(handler))); };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, dispatch::Reply)>(
      initiate, asio::use_awaitable);
}

// Suspends until `job` has run on `folder`'s lane (see lanes.h).
template <class F>
asio::awaitable<dispatch::Reply> on_lane(const std::string& where, F&& given) {
  const std::string folder = where;
  std::decay_t<F> job(std::forward<F>(given));
  auto start = [&folder, &job](Done done) { run_on_lane(folder, std::move(job), std::move(done)); };
  co_return co_await completed_by(std::move(start));
}

// Refreshes of one folder that wait for their turn share one scan: however many the window
// sends while a repository keeps git waiting, the lane runs one after the current one.
class SharedRefreshes {
 public:
  static SharedRefreshes& get() {
    static auto* r = new SharedRefreshes;  // never destroyed: lane jobs may outlive static teardown
    return *r;
  }
  template <class F>
  void run(const std::string& folder, const std::string& key, F job, Done done) {
    auto waiters = std::make_shared<std::vector<Done>>();
    {
      std::lock_guard lock(mu_);
      if (auto it = queued_.find(key); it != queued_.end()) {
        it->second->push_back(std::move(done));
        return;
      }
      waiters->push_back(std::move(done));
      queued_.emplace(key, waiters);
    }
    run_on_lane(
        folder,
        [this, key, job = std::move(job)]() mutable {
          {
            // Started: a refresh asked for from now on may see a later state, so it waits
            // for a scan of its own.
            std::lock_guard lock(mu_);
            queued_.erase(key);
          }
          return job();
        },
        [this, key, waiters](std::exception_ptr error, dispatch::Reply reply) {
          {
            // Not started at all (no thread): nobody else may join this one any more.
            std::lock_guard lock(mu_);
            if (auto it = queued_.find(key); it != queued_.end() && it->second == waiters) queued_.erase(it);
          }
          for (auto& d : *waiters) d(error, reply);
        });
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::vector<Done>>> queued_;
};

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
  return [st, find = std::move(find), job = std::move(job)]() -> asio::awaitable<dispatch::Reply> {
    std::string folder = find(*st->db);
    auto bound = [folder, job] { return job(folder); };
    co_return co_await on_lane(folder, std::move(bound));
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
  return [st, id, worktree, job = std::move(job)]() -> asio::awaitable<dispatch::Reply> {
    std::string folder = require_folder(git_repo_dir(*st->db, id, worktree), id);
    auto op = std::make_shared<CancellableOp>(folder);
    auto bound = [folder, job, op] { return job(folder, op->token()); };
    co_return co_await on_lane(folder, std::move(bound));
  };
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("git_refresh", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto id = a.opt_integer("workspaceId");
    auto worktree = a.opt_text("worktreePath");
    auto st = a.state_ptr<state::AppState>("app");
    auto watch = a.state_ptr<GitWatchState>("gitState");
    return [=]() -> asio::awaitable<dispatch::Reply> {
      auto folder = git_repo_dir(*st->db, id, worktree);
      // The target moves before the scan: a change made meanwhile already reports here.
      // Both touch the disk, so both run on the folder's lane, never on an io thread; the
      // watch's listing and the scan share one time limit.
      auto job = [watch, id, folder] {
        const GitAutoLimits budget = GitAutoLimits::one_budget();
        retarget_git_watch(*watch, id, folder, budget);
        return folder ? snapshot_answer(scan_git_status(*folder, budget)) : snapshot_answer(GitSnapshot{});
      };
      const std::string lane = folder.value_or(std::string());
      const std::string key = (id ? std::to_string(*id) : std::string("-")) + "\n" + lane;
      auto start = [&lane, &key, &job](Done done) { SharedRefreshes::get().run(lane, key, std::move(job), std::move(done)); };
      co_return co_await completed_by(std::move(start));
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
