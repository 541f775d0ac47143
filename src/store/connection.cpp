#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "store/db.h"

namespace tw::store {

struct StoreHandle::State {
  std::mutex mu;
  Conn conn;
  // The thread inside a OneCommit, which holds `mu` meanwhile; only that thread can read
  // its own id here.
  std::atomic<std::thread::id> owner{};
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

void sync_path(const std::filesystem::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw AppError::io(p.string() + ": " + std::strerror(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw AppError::io(p.string() + ": " + std::strerror(err));
}

}  // namespace

// A store made from nothing is built whole beside its place and synced once, then linked
// into place. Built in place, each of its first writes (the journal mode, the schema's
// commit) waited for syncs of its own, and a first start spent most of its time there. A
// start that dies half-way leaves only the side file, which the next first start takes
// over; a store that another start put in place meanwhile is the one used.
void StoreHandle::build_fresh(const std::filesystem::path& db_file, const StoreOptions& options) {
  const std::filesystem::path side = db_file.string() + ".new";
  int claim = ::open(side.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (claim < 0) return;  // the store is then made in place
  // Two first starts at once: the one that holds the side file builds.
  if (::flock(claim, LOCK_EX | LOCK_NB) != 0) {
    ::close(claim);
    return;
  }
  std::error_code ec;
  for (const char* rest : {"-wal", "-shm", "-journal"}) std::filesystem::remove(side.string() + rest, ec);
  if (::ftruncate(claim, 0) == 0 && ::fchmod(claim, 0600) == 0) {
    try {
      {
        State state;
        state.conn.sealer_ = options.sealer;
        state.conn.clock_ = options.clock ? options.clock : Clock([] { return std::chrono::system_clock::now(); });
        // Nothing of it counts until it is synced and in place, so nothing is synced before.
        connect(state.conn, side.string(), "OFF");
        run_migrations(state.conn);
        exec(state.conn, "PRAGMA wal_checkpoint(TRUNCATE);");
      }  // closed: its log is folded in and removed
      sync_path(side, O_RDONLY);
      if (::link(side.c_str(), db_file.c_str()) == 0) sync_path(db_file.parent_path(), O_RDONLY | O_DIRECTORY);
    } catch (const std::exception& e) {
      log_line("[store]", std::string("a new store could not be built whole, it is made in place: ") + e.what());
    }
  }
  std::filesystem::remove(side, ec);
  ::close(claim);
}

void StoreHandle::connect(Conn& c, const std::string& path, const char* synchronous) {
  int rc = sqlite3_open_v2(path.c_str(), &c.db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = c.db_ ? sqlite3_errmsg(c.db_) : sqlite3_errstr(rc);
    throw AppError::io(msg);
  }
  c.cache_ = std::make_shared<StmtCache>();
  exec(c, "PRAGMA foreign_keys = ON;");
  exec(c, std::string("PRAGMA synchronous = ") + synchronous + ";");
  // A commit appends its pages to the write-ahead log and syncs that one file, where a
  // rollback journal costs a sync of the journal (twice), of its folder and of the database
  // for every commit. Every commit is still on disk when it returns (synchronous FULL).
  exec(c, "PRAGMA journal_mode = WAL;");
}

StoreHandle StoreHandle::open(const std::filesystem::path& db_file, StoreOptions options) {
  if (!options.sealer.seal || !options.sealer.open) {
    throw AppError::internal("store opened without a sealer");
  }
  const std::string path = db_file.string();
  if (path.find('\0') != std::string::npos) throw AppError::io("path contains a NUL character");
  make_private_dirs(db_file.parent_path());
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(db_file, ec))) build_fresh(db_file, options);
  make_private_file(db_file);

  auto state = std::make_shared<State>();
  state->conn.sealer_ = std::move(options.sealer);
  state->conn.clock_ = options.clock ? std::move(options.clock)
                                     : Clock([] { return std::chrono::system_clock::now(); });
  Conn& c = state->conn;
  connect(c, path, "FULL");
  // Opening is lazy: read the schema now, so that a file that is not a database fails
  // here with SQLite's message before any migration could write to it.
  query_int(c, "SELECT COUNT(*) FROM sqlite_master");
  run_migrations(c);
  clear_statement_cache(c);
  StoreHandle h;
  h.state_ = std::move(state);
  return h;
}

StoreHandle::Guard StoreHandle::lock() const {
  if (state_->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) return Guard(&state_->conn);
  return Guard(state_->mu, &state_->conn);
}

StoreHandle::OneCommit StoreHandle::one_commit() const {
  if (state_->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) return OneCommit(nullptr);
  return OneCommit(state_);
}

StoreHandle::OneCommit::OneCommit(std::shared_ptr<State> state) : state_(std::move(state)) {
  if (!state_) return;
  state_->mu.lock();
  state_->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (sqlite3_get_autocommit(state_->conn.db()) == 0) return;  // already inside one: it commits
  // Without the transaction every statement still commits on its own, as without this hold.
  began_ = sqlite3_exec(state_->conn.db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

StoreHandle::OneCommit::~OneCommit() {
  if (!state_) return;
  sqlite3* db = state_->conn.db();
  if (began_ && sqlite3_get_autocommit(db) == 0) {
    char* error = nullptr;
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, &error) != SQLITE_OK) {
      log_line("[store]", std::string("joined commit failed, its writes are rolled back: ") +
                              (error ? error : sqlite3_errmsg(db)));
      sqlite3_free(error);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  state_->owner.store(std::thread::id{}, std::memory_order_relaxed);
  state_->mu.unlock();
}

}  // namespace tw::store
