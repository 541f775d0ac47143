// migrate_opencode_session: an OpenCode session lives in the database of the folder it was
// made in, so following a worktree moves it (export from the old folder's database,
// import into the new one's) before the task points at the new folder.
#include <fcntl.h>
#include <cstring>
#include <unistd.h>

#include "cli_path/cli_path.h"
#include "commands/task_cmds/common.h"
#include "commands/task_cmds/parts.h"
#include "git/git.h"
#include "opencode/opencode.h"
#include "platform/platform.h"

namespace tw::task_cmds::detail {

namespace fs = std::filesystem;

namespace {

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
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A private file for the export: it holds the whole conversation.
struct ExportFile {
  fs::path path;
  ExportFile(const fs::path& data_dir, int64_t task_id) {
    fs::path dir = data_dir / "opencode" / "migrate";
    platform::create_private_dir(data_dir / "opencode");
    platform::create_private_dir(dir);
    std::string pattern = (dir / ("task-" + std::to_string(task_id) + "-XXXXXX")).string();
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

store::Task set_worktree(state::AppState& st, int64_t task_id, const std::string& workspace, const std::string& dir) {
  auto branch = worktree_branch_of(workspace, dir);
  auto conn = st.db->lock();
  return store::set_task_worktree(*conn, task_id, dir, branch);
}

}  // namespace

asio::awaitable<Json> migrate_opencode_session(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                               int64_t task_id, std::string new_dir,
                                               std::chrono::seconds cli_limit) {
  store::Task task;
  std::string workspace;
  std::optional<std::string> configured;
  {
    auto conn = st->db->lock();
    task = store::get_task(*conn, task_id);
    auto ws = find_workspace(store::list_workspaces(*conn), task.workspace_id);
    if (!ws) throw AppError::not_found("workspace");
    workspace = ws->path;
    configured = store::get_cli_path(*conn, store::CliKind::kOpencode);
  }
  std::string old_dir = task.worktree_path && !task.worktree_path->empty() ? *task.worktree_path : workspace;
  if (opencode::opencode_migration_not_needed(old_dir, new_dir, task.opencode_session_id)) {
    auto job = [st, task_id, workspace, new_dir] { return set_worktree(*st, task_id, workspace, new_dir); };
    co_return task_json(co_await on_blocking(*app, job));
  }

  auto driver = app->try_state<opencode::OpencodeDriver>();
  if (!driver) throw family_unavailable(store::CliKind::kOpencode, "migrate_opencode_session");
  // Stopping the target folder's server would end every turn there; a turn of this task
  // would write to the session being moved.
  auto pool = driver->services().pool;
  if (!driver->begin_migration(task_id)) {
    throw AppError::invalid("该任务仍有回合在运行或正在迁移,请等它结束后再跟随 worktree");
  }
  struct Release {
    opencode::OpencodeDriver* d;
    int64_t id;
    ~Release() { d->end_migration(id); }
  } release{driver.get(), task_id};
  if (pool->folder_busy(old_dir) || pool->folder_busy(new_dir)) {
    throw AppError::invalid("原目录或目标目录中仍有 OpenCode 回合在运行,请等它结束后再跟随 worktree");
  }

  std::optional<std::string_view> configured_view;
  if (configured) configured_view = *configured;
  const std::string exe = cli_path::resolve_cli_binary("opencode", configured_view).string();
  const fs::path old_db = opencode::opencode_db_path(st->data_dir, opencode::opencode_dir_key(old_dir));
  const fs::path new_db = opencode::opencode_db_path(st->data_dir, opencode::opencode_dir_key(new_dir));
  const std::string session = *task.opencode_session_id;
  auto base_env = pool->services().base_env;

  // Export, then write the private migration file.
  auto export_job = [=] {
    return opencode::run_opencode_cli(exe, opencode::opencode_export_args(session), old_db, old_dir, cli_limit,
                                      base_env);
  };
  opencode::CliRun exported = co_await on_blocking(*app, export_job);
  if (exported.exit_code != 0) {
    throw AppError::internal("opencode export " + session + " 失败(exit=" + std::to_string(exported.exit_code) +
                             "): " + trimmed(exported.err));
  }
  if (exported.out.empty()) throw AppError::internal("opencode export " + session + " 输出为空");
  auto file = std::make_shared<ExportFile>(st->data_dir, task_id);
  file->write(exported.out);

  // The target folder's server must not hold its database while the import writes it.
  co_await pool->stop_pooled_opencode_server(new_dir);
  const std::string file_path = file->path.string();
  auto import_job = [=] {
    return opencode::run_opencode_cli(exe, opencode::opencode_import_args(file_path), new_db, new_dir, cli_limit,
                                      base_env);
  };
  std::optional<opencode::CliRun> imported;
  std::exception_ptr import_failed;
  try {
    imported = co_await on_blocking(*app, import_job);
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
  auto job = [st, task_id, workspace, new_dir] { return set_worktree(*st, task_id, workspace, new_dir); };
  store::Task moved = co_await on_blocking(*app, job);
  log_line("opencode", "task " + std::to_string(task_id) + " session " + session + " moved to " + new_dir);
  co_return task_json(moved);
}

void register_opencode_migration(dispatch::Dispatcher& d) {
  d.on_async("migrate_opencode_session", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    std::string new_dir = a.text("newDir");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id, new_dir]() -> asio::awaitable<Json> {
      dispatch::command_inflight_enter("migrate_opencode_session");
      struct Leave {
        ~Leave() { dispatch::command_inflight_leave(); }
      } leave;
      co_return co_await migrate_opencode_session(app, st, task_id, new_dir, std::chrono::seconds(60));
    };
  });
}

}  // namespace tw::task_cmds::detail
