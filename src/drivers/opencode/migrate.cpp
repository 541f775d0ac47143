#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <set>

#include "base/core/core.h"
#include "dispatch/blocking.h"
#include "drivers/launch/cli_path.h"
#include "drivers/opencode/cli.h"
#include "drivers/opencode/opencode.h"
#include "git/snapshot.h"
#include "platform/folders.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::opencode {

namespace {

template <class R, class F>
asio::awaitable<R> blocking_job(F f) {
  co_return f();
}

// Runs `f` on the blocking pool and hands its result (or exception) back. The job is a
// coroutine parameter, not a lambda capture, so it lives as long as the frame.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking(const asio::any_io_executor& blocking, F f) {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(blocking, blocking_job<R>(std::move(f)), asio::use_awaitable);
}

std::string trimmed(std::string s) {
  s = lossy_utf8(s);
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The branch of the worktree whose path is exactly `dir`; none on any failure.
std::optional<std::string> worktree_branch_of(const std::string& workspace, const std::string& dir) {
  try {
    for (const auto& w : git::list_worktrees(workspace)) {
      if (w.path == dir) return w.branch;
    }
  } catch (const std::exception& e) {
    log_line("[opencode]", "worktrees of " + workspace + " unreadable: " + e.what());
  }
  return std::nullopt;
}

// The folder as the file system resolves it (links followed, "." and ".." gone); the text
// itself when that cannot be worked out.
std::string resolved(const std::string& dir) {
  std::error_code ec;
  auto p = fs::weakly_canonical(fs::path(dir), ec);
  return ec ? dir : p.lexically_normal().string();
}

// A task follows only its own checkouts: the workspace folder or one of its worktrees.
// Anything else would point the task's tools, and its session's database, at a folder the
// user never opened as this workspace.
bool folder_of_workspace(const std::string& workspace, const std::string& dir) {
  if (dir.empty() || !fs::path(dir).is_absolute()) return false;
  const std::string want = resolved(dir);
  if (want == resolved(workspace)) return true;
  try {
    for (const auto& w : git::list_worktrees(workspace)) {
      if (resolved(w.path) == want) return true;
    }
  } catch (const std::exception& e) {
    log_line("[opencode]", "worktrees of " + workspace + " unreadable: " + e.what());
  }
  return false;
}

// A private file for the export: it holds the whole conversation.
struct ExportFile {
  fs::path path;
  ExportFile(const fs::path& data_dir, const std::string& tag) {
    fs::path dir = data_dir / "opencode" / "migrate";
    platform::create_private_dir(data_dir / "opencode");
    platform::create_private_dir(dir);
    std::string pattern = (dir / (tag + "-XXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw AppError::io(std::string("写迁移临时文件失败: ") + std::strerror(errno));
    ::close(fd);
    path = pattern;
  }
  ~ExportFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
  void write(const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) throw AppError::io(std::string("写迁移临时文件失败: ") + std::strerror(err));
  }
};

store::Task set_worktree(const store::StoreHandle& store, int64_t task_id, const std::string& workspace,
                         const std::string& dir) {
  auto branch = worktree_branch_of(workspace, dir);
  auto conn = store.lock();
  return store::set_task_worktree(*conn, task_id, dir, branch);
}

}  // namespace

asio::awaitable<store::Task> migrate_opencode_session_inner(MigrationContext ctx, int64_t task_id,
                                                            std::string new_dir) {
  const auto cli_limit = ctx.cli_limit;
  store::Task task;
  std::string workspace;
  std::optional<std::string> configured;
  {
    auto conn = ctx.store.lock();
    task = store::get_task(*conn, task_id);
    std::optional<std::string> found;
    for (auto& w : store::list_workspaces(*conn)) {
      if (w.id == task.workspace_id) found = w.path;
    }
    if (!found) throw AppError::not_found("workspace");
    workspace = *found;
    configured = store::get_cli_path(*conn, store::CliKind::kOpencode);
  }
  std::string old_dir = task.worktree_path && !task.worktree_path->empty() ? *task.worktree_path : workspace;
  // A named job: a lambda made inside the co_await expression is destroyed twice by g++ 12.
  auto check = [workspace, new_dir] { return folder_of_workspace(workspace, new_dir); };
  const bool own_folder = co_await on_blocking(ctx.blocking, check);
  if (!own_folder) {
    throw AppError::invalid("目标目录不是该任务的工作区或其 worktree: " + new_dir);
  }
  if (opencode_migration_not_needed(old_dir, new_dir, task.opencode_session_id)) {
    auto job = [store = ctx.store, task_id, workspace, new_dir] { return set_worktree(store, task_id, workspace, new_dir); };
    co_return co_await on_blocking(ctx.blocking, job);
  }

  auto driver = ctx.driver;
  // Stopping the target folder's server would end every turn there; a turn of this task
  // would write to the session being moved.
  auto pool = driver->services().pool;
  if (!driver->begin_migration(task_id)) {
    throw AppError::invalid("该任务仍有回合在运行或正在迁移,请等它结束后再跟随 worktree");
  }
  struct Release {
    OpencodeDriver* d;
    int64_t id;
    ~Release() { d->end_migration(id); }
  } release{driver.get(), task_id};
  if (pool->folder_busy(old_dir) || pool->folder_busy(new_dir)) {
    throw AppError::invalid("原目录或目标目录中仍有 OpenCode 回合在运行,请等它结束后再跟随 worktree");
  }

  std::optional<std::string_view> configured_view;
  if (configured) configured_view = *configured;
  const std::string exe =
      cli_path::resolve_cli_binary(opencode::kOpencodeCli, configured_view).string();
  const fs::path old_db = opencode_db_path(ctx.data_dir, opencode_dir_key(old_dir));
  const fs::path new_db = opencode_db_path(ctx.data_dir, opencode_dir_key(new_dir));
  const std::string session = *task.opencode_session_id;
  auto base_env = pool->services().base_env;

  // Export, then write the private migration file.
  auto export_job = [=] {
    return run_opencode_cli(exe, opencode_export_args(session), old_db, old_dir, cli_limit,
                                      base_env);
  };
  CliRun exported = co_await on_blocking(ctx.blocking, export_job);
  if (exported.exit_code != 0) {
    throw AppError::internal("opencode export " + session + " 失败(exit=" + std::to_string(exported.exit_code) +
                             "): " + trimmed(exported.err));
  }
  if (exported.out.empty()) throw AppError::internal("opencode export " + session + " 输出为空");
  auto file = std::make_shared<ExportFile>(ctx.data_dir, "task-" + std::to_string(task_id));
  file->write(exported.out);

  // The target folder's server must not hold its database while the import writes it.
  co_await pool->stop_pooled_opencode_server(new_dir);
  const std::string file_path = file->path.string();
  auto import_job = [=] {
    return run_opencode_cli(exe, opencode_import_args(file_path), new_db, new_dir, cli_limit,
                                      base_env);
  };
  std::optional<CliRun> imported;
  std::exception_ptr import_failed;
  try {
    imported = co_await on_blocking(ctx.blocking, import_job);
  } catch (...) {
    import_failed = std::current_exception();
  }
  file.reset();  // removed whatever the import did
  if (import_failed) std::rethrow_exception(import_failed);
  if (imported->exit_code != 0) {
    throw AppError::internal("opencode import 失败(exit=" + std::to_string(imported->exit_code) +
                             "): " + trimmed(imported->err));
  }
  std::string out = lossy_utf8(imported->out);
  if (out.find("Imported session") == std::string::npos) {
    throw AppError::internal("opencode import 未确认成功;stdout=" + trimmed(imported->out));
  }
  auto job = [store = ctx.store, task_id, workspace, new_dir] { return set_worktree(store, task_id, workspace, new_dir); };
  store::Task moved = co_await on_blocking(ctx.blocking, job);
  log_line("opencode", "task " + std::to_string(task_id) + " session " + session + " moved to " + new_dir);
  co_return moved;
}

void adopt_user_opencode_sessions(const AdoptContext& ctx, const std::string& folder,
                                  const std::vector<std::string>& session_ids) {
  if (session_ids.empty()) return;
  std::optional<std::string> configured;
  {
    auto conn = ctx.store.lock();
    configured = store::get_cli_path(*conn, store::CliKind::kOpencode);
  }
  std::optional<std::string_view> configured_view;
  if (configured) configured_view = *configured;
  const std::string exe =
      cli_path::resolve_cli_binary(opencode::kOpencodeCli, configured_view).string();
  const fs::path folder_db = opencode_db_path(ctx.data_dir, opencode_dir_key(folder));

  // What the folder's database holds already stays as it is: it is the newer copy.
  std::set<std::string> held;
  std::error_code ec;
  if (fs::exists(folder_db, ec)) {
    CliRun listed = run_opencode_cli(exe, opencode_session_list_args(), folder_db, folder, ctx.cli_limit, ctx.base_env);
    if (listed.exit_code != 0) {
      throw AppError::internal("opencode session list 失败(exit=" + std::to_string(listed.exit_code) +
                               "): " + trimmed(listed.err));
    }
    for (const auto& s : listed_opencode_sessions(listed.out)) held.insert(s.id);
  }
  for (const auto& session : session_ids) {
    if (held.count(session)) continue;
    // From the database the user's own `opencode` keeps (no OPENCODE_DB of ours).
    CliRun exported = run_opencode_cli(exe, opencode_export_args(session), {}, folder, ctx.cli_limit, ctx.base_env);
    if (exported.exit_code != 0) {
      throw AppError::internal("opencode export " + session + " 失败(exit=" + std::to_string(exported.exit_code) +
                               "): " + trimmed(exported.err));
    }
    if (exported.out.empty()) throw AppError::internal("opencode export " + session + " 输出为空");
    ExportFile file(ctx.data_dir, "import");
    file.write(exported.out);
    // The folder's server, when one runs, sees the session at once: no restart needed.
    CliRun imported =
        run_opencode_cli(exe, opencode_import_args(file.path.string()), folder_db, folder, ctx.cli_limit, ctx.base_env);
    if (imported.exit_code != 0) {
      throw AppError::internal("opencode import 失败(exit=" + std::to_string(imported.exit_code) +
                               "): " + trimmed(imported.err));
    }
    if (lossy_utf8(imported.out).find("Imported session") == std::string::npos) {
      throw AppError::internal("opencode import 未确认成功;stdout=" + trimmed(imported.out));
    }
    log_line("opencode", "session " + session + " of the user's own database copied into " + folder);
  }
}


namespace {

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + args[i] + "\"";
  }
  return out + "]";
}

}  // namespace

bool opencode_migration_not_needed(std::string_view old_dir, std::string_view new_dir,
                                   const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return true;
  return opencode_dir_key(old_dir) == opencode_dir_key(new_dir);
}

// The id as one argument: the positional form would read an id that begins with a dash
// as an option, and yargs takes no positional after "--".
std::vector<std::string> opencode_export_args(std::string_view session_id) {
  return {"export", "--sessionID=" + std::string(session_id), "--pure"};
}

std::vector<std::string> opencode_import_args(std::string_view file) { return {"import", std::string(file), "--pure"}; }

CliRun run_opencode_cli(const std::string& exe, const std::vector<std::string>& args, const fs::path& db,
                        const std::string& cwd, std::chrono::seconds limit,
                        const std::function<platform::Environment()>& base_env) {
  platform::SpawnOptions opts;
  opts.program = exe;
  opts.args = args;
  opts.env = base_env ? base_env() : platform::Environment::current();
  if (!db.empty()) opts.env.set("OPENCODE_DB", db.string());
  // The CLI takes its folder (and so its project) from PWD when that is set: the one this
  // process was started in would be another folder's.
  opts.env.set("PWD", cwd);
  opts.cwd = cwd;
  opts.in = platform::Stdio::kNull;
  opts.out = platform::Stdio::kPipe;
  opts.err = platform::Stdio::kPipe;
  // Its own process group: the time-out ends everything the CLI started, not only it.
  opts.new_process_group = true;
  platform::RunOutput run;
  try {
    run = platform::run_to_completion(opts, limit);
  } catch (const AppError& e) {
    std::string why = e.text();
    std::string prefix = "spawn " + exe + ": ";
    if (why.rfind(prefix, 0) == 0) why = why.substr(prefix.size());
    throw AppError::io("spawn " + exe + " " + quoted_list(args) + ": " + why);
  }
  if (run.timed_out) {
    throw AppError::internal("opencode " + quoted_list(args) + " 超时(" + std::to_string(limit.count()) + "s)");
  }
  CliRun out;
  out.exit_code = run.status.code ? *run.status.code : -1;
  out.out = std::move(run.out);
  out.err = std::move(run.err);
  return out;
}

}  // namespace tw::opencode
