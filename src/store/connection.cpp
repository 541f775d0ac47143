#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/db.h"

namespace tw::store {

struct StoreHandle::State {
  std::mutex mu;
  Conn conn;
  ~State() {
    conn.cache_.reset();  // statements are finalized before their connection closes
    sqlite3_close_v2(conn.db_);
  }
};

namespace {

// The data directory is private to the user: created 0700 with its missing parents.
void make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty() || std::filesystem::exists(dir)) return;
  make_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw AppError::io(dir.string() + ": " + std::strerror(errno));
  }
}

// Creating the file ourselves fixes its mode before SQLite writes a byte; SQLite gives
// its rollback journal the database file's mode.
void make_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw AppError::io(file.string() + ": " + std::strerror(errno));
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw AppError::io(file.string() + ": " + std::strerror(err));
}

}  // namespace

StoreHandle StoreHandle::open(const std::filesystem::path& db_file, StoreOptions options) {
  if (!options.sealer.seal || !options.sealer.open) {
    throw AppError::internal("store opened without a sealer");
  }
  const std::string path = db_file.string();
  if (path.find('\0') != std::string::npos) throw AppError::io("path contains a NUL character");
  make_private_dirs(db_file.parent_path());
  make_private_file(db_file);

  auto state = std::make_shared<State>();
  state->conn.sealer_ = std::move(options.sealer);
  state->conn.clock_ = options.clock ? std::move(options.clock)
                                     : Clock([] { return std::chrono::system_clock::now(); });
  int rc = sqlite3_open_v2(path.c_str(), &state->conn.db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = state->conn.db_ ? sqlite3_errmsg(state->conn.db_) : sqlite3_errstr(rc);
    throw AppError::io(msg);
  }
  Conn& c = state->conn;
  c.cache_ = std::make_shared<StmtCache>();
  exec(c, "PRAGMA foreign_keys = ON;");
  // A commit appends its pages to the write-ahead log and syncs that one file, where a
  // rollback journal costs a sync of the journal (twice), of its folder and of the database
  // for every commit. Every commit is still on disk when it returns (synchronous FULL).
  exec(c, "PRAGMA journal_mode = WAL;");
  exec(c, "PRAGMA synchronous = FULL;");
  // Opening is lazy: read the schema now, so that a file that is not a database fails
  // here with SQLite's message before any migration could write to it.
  query_int(c, "SELECT COUNT(*) FROM sqlite_master");
  run_migrations(c);
  clear_statement_cache(c);
  StoreHandle h;
  h.state_ = std::move(state);
  return h;
}

StoreHandle::Guard StoreHandle::lock() const { return Guard(state_->mu, &state_->conn); }

}  // namespace tw::store
