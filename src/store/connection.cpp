#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "store/db.h"
#include "store/write_gate.h"

namespace tw::store {

struct StoreHandle::State {
  // Declared first, so it goes last: the connection's files are opened through it.
  // While an existing file is checked beside the start, or while a store this start put in
  // place waits for its folder entry to reach the disk.
  std::unique_ptr<WriteGate> gate;
  bool gate_checks = false;  // the gate waits for the check
  std::mutex mu;
  Conn conn;
  // The thread inside a OneCommit, which holds `mu` meanwhile; only that thread can read
  // its own id here.
  std::atomic<std::thread::id> owner{};
  // What waits for the open joined commit; only its owner touches it.
  struct Hook {
    std::function<void()> done;
    std::function<void(const std::string&)> failed;
  };
  std::vector<Hook> hooks;
  // The check beside the start, what it found, and whether `open` has returned (damage
  // found after that goes to `on_damage`, before it `open` throws it).
  std::thread check;
  std::atomic<bool> closing{false};
  std::mutex check_mu;
  std::optional<AppError> damage;
  bool opened = false;
  // The file the readers open, set once `open` found it in write-ahead-log mode (empty: reads
  // go through the writer), and the readers that wait for the next read.
  std::string reader_path;
  std::mutex readers_mu;
  std::vector<std::unique_ptr<Conn>> idle_readers;
  ~State() {
    closing = true;
    if (check.joinable()) check.join();
    // Closed before the writer, whose close is then the file's last and folds the log in.
    idle_readers.clear();
    // A file that has not passed is not copied into by a checkpoint at its close either;
    // one that has gets its log folded in, as a store checked before its open does.
    if (gate && gate_checks) sqlite3_db_config(conn.db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, gate->passed() ? 0 : 1, nullptr);
    conn.cache_.reset();  // statements are finalized before their connection closes
    sqlite3_close_v2(conn.db_);
    conn.db_ = nullptr;
  }
};

Conn::~Conn() {
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
}

namespace {

// How long a connection waits for SQLite's own locks on the file, which the writer and the
// readers beside it hold only for moments (a reader closing, the log's index rebuilt after a
// crash, a checkpoint that resets the log): none of our commits is waited for there.
constexpr int kBusyMs = 5000;

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The data directory is private to the user: created 0700 with its missing parents. One
// the user has narrowed so that its owner cannot use it is refused as it is, never widened.
void make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && (st.st_mode & 0700) != 0700) {
      throw AppError::io(dir.string() + ": its mode " + mode_text(st.st_mode) +
                         " denies its owner read, write or search access; it is left as it is (chmod 700 it to use it)");
    }
    return;
  }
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

std::string recovery_hint(const std::string& file) {
  std::filesystem::path p(file);
  const std::string recovered = (p.parent_path() / "tarnwheel-recovered.db").string();
  return "; nothing was written to it. Keep a copy of it, then either recover what it holds with `sqlite3 '" + file +
         "' .recover | sqlite3 '" + recovered + "'` and put the recovered file in its place, or move it away to start with an empty store";
}

// A refusal of the file at open, naming it: a damaged file gets the way to recover it.
[[noreturn]] void refuse(sqlite3* db, const std::string& file, int rc) {
  const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    throw AppError::io(file + " is damaged or not a database (" + msg + ")" + recovery_hint(file));
  }
  throw AppError::io(file + ": " + msg);
}

struct CheckClock {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop = nullptr;  // the store closes before the check is done
  bool expired = false;
};

int past_deadline(void* arg) {
  auto* clock = static_cast<CheckClock*>(arg);
  if (std::chrono::steady_clock::now() < clock->deadline && !(clock->stop && *clock->stop)) return 0;
  clock->expired = true;
  return 1;  // interrupts the check
}

void read_schema(sqlite3* db, const std::string& file) {
  int rc = sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) refuse(db, file, sqlite3_extended_errcode(db));
}

// Reads the schema and every page of an existing file before anything may write to it.
// Lazy opening would otherwise meet a file that is not a database, or a damaged page, only
// when a statement (a migration's write, perhaps) touches it.
void check_existing(sqlite3* db, const std::string& file, std::chrono::milliseconds limit,
                    const std::atomic<bool>* stop = nullptr) {
  read_schema(db, file);
  CheckClock clock{std::chrono::steady_clock::now() + limit, stop};
  int rc = SQLITE_OK;
  sqlite3_progress_handler(db, 1000, past_deadline, &clock);
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> problems;
  rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(5)", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      std::string line = text ? text : "";
      if (line != "ok") problems.push_back(std::move(line));
    }
  }
  sqlite3_finalize(st);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  if (clock.expired) {
    if (stop && *stop) return;
    log_line("[store]", file + ": the integrity check did not finish within " + std::to_string(limit.count()) +
                            " ms; opened without it");
    return;
  }
  if (rc != SQLITE_DONE) refuse(db, file, sqlite3_extended_errcode(db));
  if (problems.empty()) return;
  std::string found;
  for (const auto& p : problems) found += (found.empty() ? "" : "; ") + p;
  throw AppError::io(file + " is damaged (" + found + ")" + recovery_hint(file));
}

void sync_path(const std::filesystem::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw AppError::io(p.string() + ": " + std::strerror(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw AppError::io(p.string() + ": " + std::strerror(err));
}

bool in_wal_mode(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    wal = text && std::string_view(text) == "wal";
  }
  sqlite3_finalize(st);
  return wal;
}

}  // namespace

void StoreHandle::start_check_beside(State& state, const std::string& path, std::chrono::milliseconds limit,
                                     std::function<void(const AppError&)> on_damage) {
  // A connection of its own, so that the store is not held while every page is read.
  state.check = std::thread([&state, path, limit, on_damage = std::move(on_damage)] {
    sqlite3* db = nullptr;
    std::optional<AppError> damage;
    try {
      int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
      if (rc != SQLITE_OK) refuse(db, path, rc);
      check_existing(db, path, limit, &state.closing);
    } catch (const AppError& e) {
      damage = e;
    }
    sqlite3_close_v2(db);
    // A check cut short by the store's close lets nothing through either.
    state.gate->decide(!damage && !state.closing);
    if (!damage) return;
    bool report = false;
    {
      std::lock_guard lock(state.check_mu);
      state.damage = damage;
      report = state.opened;
    }
    if (report) on_damage(*damage);
  });
}

// A store made from nothing is built whole beside its place and synced once, then linked
// into place. Built in place, each of its first writes (the journal mode, the schema's
// commit) waited for syncs of its own, and a first start spent most of its time there. A
// start that dies half-way leaves only the side file, which the next first start takes
// over; a store that another start put in place meanwhile is the one used. The folder that
// holds the new name is not synced here: the store's first write does it (see `open`).
bool StoreHandle::build_fresh(const std::filesystem::path& db_file, const StoreOptions& options) {
  const std::filesystem::path side = db_file.string() + ".new";
  int claim = ::open(side.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (claim < 0) return false;  // the store is then made in place
  // Two first starts at once: the one that holds the side file builds.
  if (::flock(claim, LOCK_EX | LOCK_NB) != 0) {
    ::close(claim);
    return false;
  }
  bool placed = false;
  std::error_code ec;
  for (const char* rest : {"-wal", "-shm", "-journal"}) std::filesystem::remove(side.string() + rest, ec);
  if (::ftruncate(claim, 0) == 0 && ::fchmod(claim, 0600) == 0) {
    try {
      // Built in memory and written out in one piece: nothing of it counts until it is synced
      // and in place, so it needs no log of its own to be folded in and removed.
      std::string image;
      {
        State state;
        state.conn.sealer_ = options.sealer;
        state.conn.clock_ = options.clock ? options.clock : Clock([] { return std::chrono::system_clock::now(); });
        connect_in_memory(state.conn);
        run_migrations(state.conn);
        if (options.new_store_rows) {
          try {
            options.new_store_rows(state.conn);
          } catch (const std::exception& e) {
            log_line("[store]", std::string("a new store's first rows are left to their owners: ") + e.what());
          }
        }
        sqlite3_int64 size = 0;
        unsigned char* bytes = sqlite3_serialize(state.conn.db_, "main", &size, 0);
        if (!bytes) throw AppError::io("the new store could not be copied out of memory");
        image.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
        sqlite3_free(bytes);
      }
      // The header's read and write versions (bytes 18 and 19) say that the file is used
      // through a write-ahead log, as turning the journal mode to WAL on a file writes them.
      if (image.size() < 100) throw AppError::io("the new store's image is too short");
      image[18] = image[19] = 2;
      for (size_t done = 0; done < image.size();) {
        ssize_t n = ::pwrite(claim, image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw AppError::io(side.string() + ": " + std::strerror(n < 0 ? errno : EIO));
        done += static_cast<size_t>(n);
      }
      if (::fsync(claim) != 0) throw AppError::io(side.string() + ": " + std::strerror(errno));
      placed = ::link(side.c_str(), db_file.c_str()) == 0;
    } catch (const std::exception& e) {
      log_line("[store]", std::string("a new store could not be built whole, it is made in place: ") + e.what());
    }
  }
  std::filesystem::remove(side, ec);
  ::close(claim);
  return placed;
}

void StoreHandle::connect_in_memory(Conn& c) {
  int rc = sqlite3_open_v2(":memory:", &c.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = c.db_ ? sqlite3_errmsg(c.db_) : sqlite3_errstr(rc);
    throw AppError::io(msg);
  }
  c.cache_ = std::make_shared<StmtCache>();
  exec(c, "PRAGMA foreign_keys = ON;");
}

StoreHandle StoreHandle::open(const std::filesystem::path& db_file, StoreOptions options) {
  if (!options.sealer.seal || !options.sealer.open) {
    throw AppError::internal("store opened without a sealer");
  }
  // SQLite counts every allocation of every connection under one process-wide lock, which
  // nothing here reads; the start's check beside the open and the migrations, each filling
  // its page cache, took turns on it a thousand times. It can only be turned off before
  // SQLite is first used; a later call is refused and changes nothing.
  static std::once_flag no_memory_counts;
  std::call_once(no_memory_counts, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  const std::string path = db_file.string();
  if (path.find('\0') != std::string::npos) throw AppError::io("path contains a NUL character");
  make_private_dirs(db_file.parent_path());
  std::error_code size_error;
  const bool existing = std::filesystem::file_size(db_file, size_error) > 0 && !size_error;
  std::error_code ec;
  // Built by this start from the schema alone: made whole, its rows seeded and its file
  // synced, with nothing for the migrations' every-start repairs to find.
  bool built = false;
  if (!std::filesystem::exists(std::filesystem::symlink_status(db_file, ec))) built = build_fresh(db_file, options);
  if (!built) make_private_file(db_file);

  auto state = std::make_shared<State>();
  state->conn.sealer_ = std::move(options.sealer);
  state->conn.clock_ = options.clock ? std::move(options.clock)
                                     : Clock([] { return std::chrono::system_clock::now(); });
  if (existing && options.on_damage) {
    state->gate = std::make_unique<WriteGate>();
    state->gate_checks = true;
  } else if (built) {
    // The new name is on disk before anything written to the store can be: a crash before
    // then loses only a store nobody has written to, which the next start builds again.
    state->gate = std::make_unique<WriteGate>([dir = db_file.parent_path()] {
      try {
        sync_path(dir, O_RDONLY | O_DIRECTORY);
        return true;
      } catch (const std::exception& e) {
        log_line("[store]", std::string("the new store's folder could not be synced; its writes fail until it is: ") + e.what());
        return false;
      }
    });
  }
  int rc = sqlite3_open_v2(path.c_str(), &state->conn.db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           state->gate ? state->gate->vfs_name() : nullptr);
  if (rc != SQLITE_OK) refuse(state->conn.db_, path, rc);
  Conn& c = state->conn;
  sqlite3_busy_timeout(c.db_, kBusyMs);
  if (existing) {
    // Until the file has passed, closing must not copy a write-ahead log into it either.
    sqlite3_db_config(c.db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (state->gate) {
      // Reading every page takes a while on a large store; the schema alone shows a file
      // that is not a database at once. Only a file already in write-ahead-log mode is
      // checked beside: turning another into one writes to it, which waits for the check.
      read_schema(c.db_, path);
      if (in_wal_mode(c.db_)) {
        start_check_beside(*state, path, options.check_limit, std::move(options.on_damage));
      } else {
        check_existing(c.db_, path, options.check_limit);
        state->gate->decide(true);
        sqlite3_db_config(c.db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
      }
    } else {
      check_existing(c.db_, path, options.check_limit);
      sqlite3_db_config(c.db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    }
  }
  c.cache_ = std::make_shared<StmtCache>();
  try {
    exec(c, "PRAGMA foreign_keys = ON;");
    // A commit appends its pages to the write-ahead log and syncs that one file, where a
    // rollback journal costs a sync of the journal (twice), of its folder and of the database
    // for every commit. Every commit is still on disk when it returns (synchronous FULL).
    exec(c, "PRAGMA journal_mode = WAL;");
    exec(c, "PRAGMA synchronous = FULL;");
    // An existing file's schema was read by its check above, so a file that is not a
    // database has failed before any migration could write to it.
    if (!built) run_migrations(c);
  } catch (const AppError& e) {
    // A damaged file fails its first statements too: the check's finding names the fault.
    if (state->check.joinable()) state->check.join();
    if (state->damage) throw *state->damage;
    // Whatever refuses the file, the user learns which file it is.
    throw AppError::io(path + ": " + e.text());
  }
  clear_statement_cache(c);
  // Without a write-ahead log a reader would wait in SQLite's file locks for every writer's
  // commit, so such a store reads through its writer.
  if (in_wal_mode(c.db_)) state->reader_path = path;
  {
    std::lock_guard lock(state->check_mu);
    if (state->damage) throw *state->damage;
    state->opened = true;
  }
  StoreHandle h;
  h.state_ = std::move(state);
  return h;
}

StoreHandle::Guard::Guard(State& state) : state_(&state), conn_(&state.conn) {
  state.mu.lock();
  state.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

StoreHandle::Guard::Guard(Guard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), conn_(other.conn_) {}

StoreHandle::Guard::~Guard() {
  if (!state_) return;
  state_->owner.store(std::thread::id{}, std::memory_order_relaxed);
  state_->mu.unlock();
}

StoreHandle::Guard StoreHandle::lock() const {
  if (state_->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) return Guard(&state_->conn);
  return Guard(*state_);
}

namespace {
// Readers kept open between reads: as many as threads read at once (the io threads and the
// blocking pool). A read beyond them opens one of its own, closed after it.
constexpr size_t kIdleReaders = 8;
}  // namespace

std::unique_ptr<Conn> StoreHandle::open_reader(State& state) {
  auto r = std::make_unique<Conn>();
  int rc = sqlite3_open_v2(state.reader_path.c_str(), &r->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    log_line("[store]", "a reader of " + state.reader_path + " could not be opened, the read goes through the writer: " +
                            (r->db_ ? sqlite3_errmsg(r->db_) : sqlite3_errstr(rc)));
    return nullptr;
  }
  sqlite3_busy_timeout(r->db_, kBusyMs);
  r->read_only_ = true;
  r->sealer_ = state.conn.sealer_;
  r->clock_ = state.conn.clock_;
  r->cache_ = std::make_shared<StmtCache>();
  return r;
}

StoreHandle::ReadGuard StoreHandle::read() const {
  State& s = *state_;
  if (s.reader_path.empty() || s.owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    return ReadGuard(lock());
  }
  std::unique_ptr<Conn> reader;
  {
    std::lock_guard lock(s.readers_mu);
    if (!s.idle_readers.empty()) {
      reader = std::move(s.idle_readers.back());
      s.idle_readers.pop_back();
    }
  }
  if (!reader) reader = open_reader(s);
  if (!reader) return ReadGuard(lock());
  return ReadGuard(s, std::move(reader));
}

// One transaction for the guard's life: the statements of one operation read one snapshot,
// as they did under the writer's lock.
StoreHandle::ReadGuard::ReadGuard(State& state, std::unique_ptr<Conn> reader)
    : state_(&state), reader_(std::move(reader)), conn_(reader_.get()) {
  Stmt(*reader_, "BEGIN").run();
}

StoreHandle::ReadGuard::~ReadGuard() {
  if (!reader_) return;
  sqlite3* db = reader_->db_;
  try {
    if (sqlite3_get_autocommit(db) == 0) Stmt(*reader_, "COMMIT").run();
  } catch (const std::exception&) {
    // Ending a read changes nothing on disk; the rollback below ends it all the same.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // A reader left inside a transaction would hold its old snapshot into the next read.
  if (sqlite3_get_autocommit(db) == 0) return;
  std::lock_guard lock(state_->readers_mu);
  if (state_->idle_readers.size() < kIdleReaders) state_->idle_readers.push_back(std::move(reader_));
}

StoreHandle::OneCommit StoreHandle::one_commit() const {
  if (state_->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) return OneCommit(nullptr);
  return OneCommit(state_);
}

void StoreHandle::after_commit(std::function<void()> done, std::function<void(const std::string&)> failed) const {
  if (state_->owner.load(std::memory_order_relaxed) == std::this_thread::get_id() && state_->conn.joined_) {
    state_->hooks.push_back({std::move(done), std::move(failed)});
    return;
  }
  if (done) done();
}

StoreHandle::OneCommit::OneCommit(std::shared_ptr<State> state)
    : state_(std::move(state)), unwinding_(std::uncaught_exceptions()) {
  if (!state_) return;
  state_->mu.lock();
  state_->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (sqlite3_get_autocommit(state_->conn.db()) == 0) return;  // already inside one: it commits
  // Without the transaction every statement still commits on its own, as without this hold.
  began_ = sqlite3_exec(state_->conn.db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (began_) {
    state_->conn.joined_ = true;
    state_->conn.txn_open_ = true;
    state_->conn.txn_lost_.clear();
  }
}

std::optional<std::string> StoreHandle::OneCommit::finish(bool roll_back) {
  Conn& conn = state_->conn;
  sqlite3* db = conn.db();
  std::optional<std::string> failure;
  if (began_) {
    if (sqlite3_get_autocommit(db) != 0) {
      failure = conn.txn_lost_.empty() ? std::string("the step's transaction was rolled back") : conn.txn_lost_;
    } else if (roll_back) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      failure = conn.txn_lost_.empty() ? std::string("the step failed before its commit") : conn.txn_lost_;
    } else {
      char* error = nullptr;
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, &error) != SQLITE_OK) {
        failure = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        // A commit that fails may leave its transaction open; nothing of it may stay.
        if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
    if (!failure) conn.forget_committed_statuses();
    conn.statuses_in_txn_.clear();
    conn.joined_ = false;
    conn.txn_open_ = false;
    conn.txn_lost_.clear();
  }
  std::vector<State::Hook> hooks = std::move(state_->hooks);
  state_->hooks.clear();
  std::shared_ptr<State> state = std::move(state_);
  state->owner.store(std::thread::id{}, std::memory_order_relaxed);
  state->mu.unlock();
  // With the store released: a failure hook may write what the step could not.
  for (auto& h : hooks) {
    try {
      if (!failure) {
        if (h.done) h.done();
      } else if (h.failed) {
        h.failed(*failure);
      }
    } catch (const std::exception& e) {
      log_line("[store]", std::string("what waited for a joined commit failed: ") + e.what());
    }
  }
  return failure;
}

void StoreHandle::OneCommit::commit() {
  if (!state_) return;
  if (auto failure = finish(false)) throw AppError::io(*failure);
}

StoreHandle::OneCommit::~OneCommit() {
  if (!state_) return;
  // An exception leaving the step has failed a write of it: nothing of the step is kept,
  // and the exception tells its own story.
  const bool unwinding = std::uncaught_exceptions() > unwinding_;
  auto failure = finish(unwinding);
  if (failure && !unwinding) log_line("[store]", "joined commit failed, its writes are rolled back: " + *failure);
}

}  // namespace tw::store
