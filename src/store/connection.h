// The store's one connection: the locked connection every store function takes, its
// shared owner, the migrations run at open, transactions, and the sealing of secrets the
// store is given. The connection is owned by the last StoreHandle copy.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct sqlite3;

namespace tw::store {

// The store never holds provider keys or bot credentials in the clear; it calls these.
// `open` answers nullopt for a text that is not a sealed value (a plain value written
// by an earlier version), which callers then take as it is; it throws for a sealed value
// that does not open under this installation's key.
struct Sealer {
  std::function<std::string(std::string_view clear)> seal;
  std::function<std::optional<std::string>(std::string_view stored)> open;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct StmtCache;  // prepared statements kept by the connection (store/db.h)

// The locked connection. Only a StoreHandle guard hands one out.
class Conn {
 public:
  sqlite3* db() const { return db_; }
  const Sealer& sealer() const { return sealer_; }
  std::chrono::system_clock::time_point now() const { return clock_(); }
  // The store's RFC 3339 text of now(): "2024-05-01T10:00:00.5+00:00".
  std::string now_text() const;

 private:
  friend class StoreHandle;
  friend class Stmt;
  friend void clear_statement_cache(Conn& c);
  sqlite3* db_ = nullptr;
  Sealer sealer_;
  Clock clock_;
  // Each SQL text is prepared once per connection: the send paths reload providers and
  // tasks on every turn, and re-preparing would parse the same SQL each time.
  std::shared_ptr<StmtCache> cache_;
};

struct StoreOptions {
  Sealer sealer;   // required
  Clock clock;     // defaults to the system clock
};

// Shared owner of the connection; copies share it. The connection closes with the last copy.
class StoreHandle {
  struct State;

 public:
  // Creates a missing parent folder 0700 and the database file 0600 (SQLite gives its
  // journal the file's mode), turns foreign keys on and runs the migrations. A file that
  // is not a database fails with SQLite's message and is left as it was.
  static StoreHandle open(const std::filesystem::path& db_file, StoreOptions options);

  class Guard {
   public:
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_; }

   private:
    friend class StoreHandle;
    Guard(std::mutex& mu, Conn* conn) : lock_(mu), conn_(conn) {}
    explicit Guard(Conn* conn) : conn_(conn) {}  // inside this thread's OneCommit: already held
    std::unique_lock<std::mutex> lock_;
    Conn* conn_;
  };
  // Hold the guard for one store operation only, never across an asynchronous wait.
  Guard lock() const;

  // While it lives, this thread holds the store and everything it writes goes into one
  // transaction, committed (and synced once) when it ends: for one step whose writes come
  // from several layers (a turn's status and the reply it produced). `lock()` and
  // `in_transaction` on this thread work inside it as usual (a failing body still rolls its
  // own part back); other threads wait for the commit, so none reads or builds on a write
  // before it is on disk. Strictly synchronous: no asynchronous wait and no wait for another
  // thread that needs the store while it lives, and never made while this thread holds a
  // guard. One made inside another does nothing. A commit that fails is rolled back and logged.
  class OneCommit {
   public:
    OneCommit(const OneCommit&) = delete;
    OneCommit& operator=(const OneCommit&) = delete;
    ~OneCommit();

   private:
    friend class StoreHandle;
    explicit OneCommit(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;  // none: nested, nothing to do
    bool began_ = false;
  };
  OneCommit one_commit() const;

 private:
  // A connection of `c` to `path` with foreign keys on, the given synchronous level and the
  // write-ahead log.
  static void connect(Conn& c, const std::string& path, const char* synchronous);
  // A store made from nothing: built whole beside `db_file`, synced once and linked there.
  static void build_fresh(const std::filesystem::path& db_file, const StoreOptions& options);
  std::shared_ptr<State> state_;
};

// Brings any earlier schema (or an empty database) to the current one. Each step runs in
// one transaction with its guard, so an interrupted step is redone whole at the next start.
void run_migrations(Conn& c);

// Copies the database of an earlier installation into `data_dir`/tarnwheel.db when there
// is none yet. `legacy_app_data` is the folder that held the earlier installations'
// identifier folders (none: only the in-place source is tried). The copy goes through a
// temporary sibling, so a failed copy never leaves a partial tarnwheel.db.
void migrate_legacy_database(const std::filesystem::path& data_dir,
                             const std::optional<std::filesystem::path>& legacy_app_data);

// Runs `body` inside BEGIN IMMEDIATE … COMMIT (a savepoint when already inside a
// transaction); any exception rolls everything back and is rethrown.
void in_transaction(Conn& c, const std::function<void()>& body);

// The store's RFC 3339 form: UTC, "+00:00", fraction only when not zero (3, 6 or 9 digits).
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace tw::store
