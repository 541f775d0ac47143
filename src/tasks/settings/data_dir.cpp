// Moving the data or attachments directory: copy everything into the new folder and
// record it in the bootstrap file; the move takes effect at the next start. The live
// database is copied through SQLite's backup API from the open connection, so the copy
// is a consistent database even when the file is being written; the old folder is never
// touched.
#include "tasks/settings/data_dir.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tasks/settings/internal.h"

namespace tw::config_cmds {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDbFile = "tarnwheel.db";
constexpr const char* kProbeFile = ".tarnwheel-write-probe";

// A failure whose text the window shows as it is (no error-kind prefix).
struct DirError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The absolute, link-free form used to compare folders, also for ones not yet created.
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path w = fs::weakly_canonical(abs, ec);
  return (ec ? abs : w).lexically_normal();
}

}  // namespace

fs::path resolved_form(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return p;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

uint64_t copy_dir_tree(const fs::path& src, const fs::path& dst,
                       const std::vector<std::string>& skip_top) {
  fs::create_directories(dst);
  uint64_t total = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(src)) {
    std::string name = e.path().filename().string();
    if (std::find(skip_top.begin(), skip_top.end(), name) != skip_top.end()) continue;
    fs::file_status s = e.symlink_status();
    if (fs::is_symlink(s)) continue;  // never copied, never followed
    if (fs::is_directory(s)) {
      total += copy_dir_tree(e.path(), dst / name, {});
    } else if (fs::is_regular_file(s)) {
      fs::copy_file(e.path(), dst / name, fs::copy_options::overwrite_existing);
      total += fs::file_size(dst / name);
    }
    // Sockets, pipes and devices are no data: left out.
  }
  return total;
}

uint64_t backup_database(sqlite3* source, const fs::path& target) {
  // Created 0600 before SQLite writes a byte, like the live database.
  int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw AppError::io(target.string() + ": " + std::strerror(errno));
  ::close(fd);
  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(target.c_str(), &dest, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(dest, sqlite3_close);
  if (rc != SQLITE_OK) throw AppError::io(dest ? sqlite3_errmsg(dest) : sqlite3_errstr(rc));
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", source, "main");
  if (!b) throw AppError::io(sqlite3_errmsg(dest));
  // All pages in one step, under one read transaction: the copy is one consistent state.
  // Another process holding a write lock makes the step busy; it is retried a while.
  for (int attempt = 0;; ++attempt) {
    rc = sqlite3_backup_step(b, -1);
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < 500) {
      sqlite3_sleep(10);
      continue;
    }
    break;
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw AppError::io(sqlite3_errstr(rc));
  if (sqlite3_errcode(dest) != SQLITE_OK) throw AppError::io(sqlite3_errmsg(dest));
  guard.reset();
  return fs::file_size(target);
}

namespace {

struct MoveSpec {
  bool data = true;  // data directory (with database) or attachments directory
  fs::path current;
  fs::path requested;
};

// Steps from the new folder's creation to the copy; answers the bytes copied. Runs on the
// blocking pool. The store lock is taken only for the database's backup, so other
// commands keep writing while the rest of the tree is copied.
uint64_t copy_into(const Ctx& ctx, const MoveSpec& m, const fs::path& new_res) {
  std::error_code ec;
  {
    // The data folder holds the database and secrets, the attachments folder what the user
    // attached to their messages: private to the user whatever the umask, like the default ones.
    fs::create_directories(m.requested.parent_path(), ec);
    // An attachments folder the user already has keeps its mode; the data folder never does.
    struct stat st {};
    bool made = false;
    if (!ec) {
      made = ::mkdir(m.requested.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) ec.assign(errno, std::generic_category());
    }
    if (!ec && ::stat(m.requested.c_str(), &st) != 0) ec.assign(errno, std::generic_category());
    if (!ec && !S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::not_a_directory);
    if (!ec && (m.data || made) && ::chmod(m.requested.c_str(), 0700) != 0) ec.assign(errno, std::generic_category());
  }
  if (ec) throw DirError("无法创建目标目录 " + new_res.string() + ": " + ec.message());
  {
    fs::path probe = m.requested / kProbeFile;
    fs::remove(probe, ec);  // a stale probe (or anything planted there) goes first
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && ::write(fd, "ok", 2) == 2;
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) throw DirError("目标目录不可写: " + std::string(std::strerror(err)));
    fs::remove(probe, ec);
  }
  if (m.data) {
    if (fs::exists(fs::symlink_status(m.requested / kDbFile, ec))) {
      throw DirError("目标目录已有 tarnwheel.db，请先清空或换一个位置");
    }
    try {
      // The database and its journal files are taken through the backup, not as files.
      uint64_t bytes = copy_dir_tree(m.current, m.requested,
                                     {bootstrap::kBootstrapFileName, kProbeFile, kDbFile,
                                      "tarnwheel.db-journal", "tarnwheel.db-wal",
                                      "tarnwheel.db-shm"});
      // The live database is the one this process opened, wherever the bootstrap file
      // points now: it holds every row, also those written after an earlier move.
      auto g = ctx.db().lock();
      bytes += backup_database(g->db(), m.requested / kDbFile);
      return bytes;
    } catch (const DirError&) {
      throw;
    } catch (const std::exception& e) {
      throw DirError("拷贝失败: " + std::string(e.what()) + "（请手动检查目标目录 " +
                     new_res.string() + "）");
    }
  }
  if (!fs::exists(m.current, ec)) return 0;
  try {
    return copy_dir_tree(m.current, m.requested, {});
  } catch (const std::exception& e) {
    throw DirError("拷贝失败: " + std::string(e.what()));
  }
}

bool set(const std::optional<std::string>& v) { return v && !v->empty(); }

// One move at a time: each reads the bootstrap file, copies and writes it back.
std::mutex g_move_mu;

// The whole move of the data directory (`data`) or the attachments directory; runs on
// the blocking pool.
Json move_dir(const Ctx& ctx, bool data, const std::string& new_path) {
  std::lock_guard serial(g_move_mu);
  const auto folders = ctx.folders();
  auto cfg = bootstrap::load_bootstrap_config(folders);
  MoveSpec m;
  m.data = data;
  if (data) m.current = set(cfg.data_dir_override) ? fs::path(*cfg.data_dir_override) : folders.data;
  else m.current = bootstrap::attachment_dir_for(folders.data, cfg);
  m.requested = new_path;
  // An empty text would name the working folder and be stored as "no override".
  if (m.requested.empty()) throw DirError("目标目录不能为空");
  // A relative one would land wherever the program happens to run (the home folder, say).
  if (!m.requested.is_absolute()) throw DirError("目标目录必须是绝对路径: " + new_path);
  fs::path old_res = resolved_form(m.current);
  fs::path new_res = resolved_form(m.requested);
  fs::path old_cmp = comparable(m.current), new_cmp = comparable(m.requested);
  if (old_cmp == new_cmp) {
    throw DirError(m.data ? "已是当前数据目录，无需迁移" : "已是当前附件目录，无需迁移");
  }
  // A target inside the source would be copied into itself, without end.
  if (is_within(new_cmp, old_cmp)) {
    throw DirError("目标目录不能位于当前目录之内: " + new_res.string());
  }
  uint64_t bytes = copy_into(ctx, m, new_res);
  try {
    if (m.data) cfg.data_dir_override = new_res.string();
    else cfg.attachment_dir_override = new_res.string();
    bootstrap::save_bootstrap_config(cfg, folders);
  } catch (const std::exception& e) {
    if (m.data) {
      throw DirError("写 bootstrap 配置失败: " + std::string(e.what()) +
                     "（数据已拷贝但配置未持久化，请手动重试）");
    }
    throw DirError("写配置失败: " + std::string(e.what()));
  }
  return Json{{"migratedBytes", bytes},
              {"oldPath", lossy_utf8(old_res.string())},
              {"newPath", lossy_utf8(new_res.string())}};
}

Json opt_path_json(const std::optional<std::string>& v) { return v ? Json(lossy_utf8(*v)) : Json(); }

// A move copies whole folders, so it runs on the blocking pool. Registered the way the
// command table lists it: as an asynchronous command the dispatcher strand stays free
// during the copy; as a synchronous one the strand waits for the answer.
void register_move(dispatch::Dispatcher& d, std::string_view name, bool data) {
  const dispatch::CommandInfo* info = dispatch::find_command(name);
  if (info && info->mode == dispatch::Mode::kAsync) {
    d.on_async(name, [data](dispatch::Args& a) -> dispatch::AsyncBody {
      std::string new_path = a.text("newPath");
      Ctx ctx = make_ctx(a);
      return [ctx, new_path, data]() -> asio::awaitable<Json> {
        Json out;
        std::function<void()> job = [&] { out = move_dir(ctx, data, new_path); };
        co_await on_blocking(*ctx.app, job);
        co_return out;
      };
    });
    return;
  }
  d.on_sync(name, [data](dispatch::Args& a) -> dispatch::SyncBody {
    std::string new_path = a.text("newPath");
    Ctx ctx = make_ctx(a);
    return [ctx, new_path, data] {
      return wait_on_blocking(*ctx.app, [&] { return move_dir(ctx, data, new_path); });
    };
  });
}

}  // namespace

void register_data_dir(dispatch::Dispatcher& d) {
  d.on_sync("get_bootstrap_config", [](dispatch::Args& a) -> dispatch::SyncBody {
    Ctx ctx = make_ctx(a);
    return [ctx] {
      auto folders = ctx.folders();
      auto cfg = bootstrap::load_bootstrap_config(folders);
      fs::path data = set(cfg.data_dir_override) ? fs::path(*cfg.data_dir_override) : folders.data;
      fs::path attachments = bootstrap::attachment_dir_for(folders.data, cfg);
      return Json{{"dataDir", lossy_utf8(data.string())},
                  {"attachmentDir", lossy_utf8(attachments.string())},
                  {"defaultDataDir", lossy_utf8(folders.data.string())},
                  {"defaultAttachmentDir", lossy_utf8((folders.data / "attachments").string())},
                  {"dataDirOverride", opt_path_json(cfg.data_dir_override)},
                  {"attachmentDirOverride", opt_path_json(cfg.attachment_dir_override)}};
    };
  });
  register_move(d, "apply_data_dir_change", true);
  register_move(d, "apply_attachment_dir_change", false);
}

}  // namespace tw::config_cmds
