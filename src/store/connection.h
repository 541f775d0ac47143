// The store's one connection: the locked connection every store function takes, its
// shared owner, the migrations run at open, transactions, and the sealing of secrets the
// store is given. The connection is owned by the last StoreHandle copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct sqlite3;

namespace tw {
class AppError;
}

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

enum class TaskStatus;  // store/enums.h
struct UnsavedStatusesStored;  // store/tasks.h

struct StmtCache;  // prepared statements kept by the connection (store/db.h)

// The locked connection. Only a StoreHandle guard hands one out.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();  // closes a reader's connection; the writer's is closed by its owner first
  sqlite3* db() const { return db_; }
  const Sealer& sealer() const { return sealer_; }
  std::chrono::system_clock::time_point now() const { return clock_(); }
  // The store's RFC 3339 text of now(): "2024-05-01T10:00:00.5+00:00".
  std::string now_text() const;

 private:
  friend class StoreHandle;
  friend class Stmt;
  friend void clear_statement_cache(Conn& c);
  friend void check_joined(Conn& c);
  friend void note_failure(Conn& c, const std::string& message);
  friend void in_transaction(Conn& c, const std::function<void()>& body);
  friend void set_task_status(Conn& c, int64_t id, TaskStatus status);
  friend bool keep_unsaved_status(Conn& c, int64_t id, TaskStatus status);
  friend UnsavedStatusesStored store_unsaved_statuses(Conn& c);
  sqlite3* db_ = nullptr;
  // A reader beside the writer (StoreHandle::read): a statement that would write is refused
  // before it runs, so a write sent to a reader by mistake fails loudly instead of by chance.
  bool read_only_ = false;
  Sealer sealer_;
  Clock clock_;
  // Each SQL text is prepared once per connection: the send paths reload providers and
  // tasks on every turn, and re-preparing would parse the same SQL each time.
  std::shared_ptr<StmtCache> cache_;
  // A joined commit's transaction is open: the writes of every layer wait in it.
  bool joined_ = false;
  // A transaction of ours (a joined commit's, or in_transaction's) is open, and why it
  // ended before its commit. SQLite rolls a whole transaction back by itself after some
  // failures (a full disk among them); the later statements of the step are refused with
  // that reason rather than committing one by one outside it.
  bool txn_open_ = false;
  std::string txn_lost_;
  // Final task statuses the store refused, until they are stored or a later status of the
  // same task is, and whether a retry of them is under way.
  std::map<int64_t, TaskStatus> unsaved_statuses_;
  bool unsaved_retry_ = false;
  // Tasks whose status a statement of the open transaction wrote: on a full disk the
  // statement runs and the commit fails, so their kept statuses go only with that commit.
  std::vector<int64_t> statuses_in_txn_;
  // The open transaction committed: what it stored is no longer kept for later.
  void forget_committed_statuses();
};

struct StoreOptions {
  Sealer sealer;   // required
  Clock clock;     // defaults to the system clock
  // The start's check of an existing file reads every page; a file too large to finish
  // within this is opened unchecked (and said so) rather than holding up the start.
  std::chrono::milliseconds check_limit{20000};
  // When given, the check of an existing file in write-ahead-log mode runs beside the rest
  // of the start instead of before `open` returns: the store answers reads meanwhile, every
  // write to its files waits for the check, and a damaged file is never written to. Damage
  // found after `open` returned is handed here, on the check's thread; found before, `open`
  // throws it as it does without this.
  std::function<void(const AppError& damage)> on_damage;
  // Rows whose owner sits above the store (the bridge's identity), written into a store
  // made from nothing before it is synced and put in place, so that they cost a first start
  // no commit and sync of their own. Not run for an existing store or for one that has to
  // be made in place (the rows' owner writes them at start then); a failure is only logged.
  std::function<void(Conn&)> new_store_rows;
};

// Shared owner of the connection; copies share it. The connection closes with the last copy.
class StoreHandle {
  struct State;

 public:
  // Creates a missing parent folder 0700 and the database file 0600 (SQLite gives its
  // journal the file's mode), checks an existing file (or starts its check, with
  // `on_damage`), turns foreign keys on and runs the migrations. A folder whose owner lacks
  // access, a file that is not a database and a damaged one are refused with a text that
  // names them, before anything is written.
  static StoreHandle open(const std::filesystem::path& db_file, StoreOptions options);

  class Guard {
   public:
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_; }
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class StoreHandle;
    explicit Guard(State& state);  // takes the writer and marks this thread as its holder
    explicit Guard(Conn* conn) : conn_(conn) {}  // this thread holds the writer already
    State* state_ = nullptr;  // set when this guard took the writer
    Conn* conn_;
  };
  // Hold the guard for one store operation only, never across an asynchronous wait. On a
  // thread that holds the writer already (a guard or a OneCommit of its own), the same hold.
  Guard lock() const;

  // A connection of its own for one store operation that only reads: it waits for no write,
  // neither its statements nor its commit's disk sync, and its statements see one snapshot:
  // every commit that ended before its first statement. Used by one thread at a time; on a
  // thread that holds the writer it is that writer, so a read inside a write step sees the
  // step's own writes, and where the file has no write-ahead log (readers would then wait
  // for writers in SQLite's own locks) it is the writer's guard. Same rules as `lock()`:
  // never held across an asynchronous wait.
  class ReadGuard {
   public:
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_; }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard();

   private:
    friend class StoreHandle;
    explicit ReadGuard(Guard writer) : writer_(std::move(writer)), conn_(&**writer_) {}
    ReadGuard(State& state, std::unique_ptr<Conn> reader);
    std::optional<Guard> writer_;
    State* state_ = nullptr;
    std::unique_ptr<Conn> reader_;
    Conn* conn_;
  };
  ReadGuard read() const;

  // While it lives, this thread holds the store and everything it writes goes into one
  // transaction, committed (and synced once) by `commit()` or when it ends: for one step
  // whose writes come from several layers (a turn's status and the reply it produced).
  // `lock()` and `in_transaction` on this thread work inside it as usual (a failing body
  // still rolls its own part back); other threads wait for the commit, so none reads or
  // builds on a write before it is on disk. What reports a write of the step waits for the
  // commit too (`after_commit`). Strictly synchronous: no asynchronous wait and no wait for
  // another thread that needs the store while it lives, and never made while this thread
  // holds a guard. One made inside another does nothing.
  //
  // A commit that fails fails every write of the step: all of it is rolled back and the
  // `after_commit` failure hooks run instead of the others. `commit()` then throws the
  // store's error; an end without `commit()` logs it (and rolls back without trying to
  // commit when an exception is leaving the step).
  class OneCommit {
   public:
    OneCommit(const OneCommit&) = delete;
    OneCommit& operator=(const OneCommit&) = delete;
    ~OneCommit();
    // Commits now (nothing to do when nested); throws the store's error when it fails.
    void commit();

   private:
    friend class StoreHandle;
    explicit OneCommit(std::shared_ptr<State> state);
    // Ends the step: commits it unless `roll_back`; answers the reason it is not on disk.
    std::optional<std::string> finish(bool roll_back);
    std::shared_ptr<State> state_;  // none: nested, nothing to do
    bool began_ = false;
    int unwinding_ = 0;  // exceptions in flight when it was made
  };
  OneCommit one_commit() const;

  // For what reports a write to someone (an event, an answer, a started job): inside this
  // thread's joined commit, `done` runs once that commit is on disk, or `failed` (when
  // given) with the store's reason when it is not, after the store is released, in the
  // order they were added; anywhere else `done` runs at once, the write being on disk
  // already.
  void after_commit(std::function<void()> done,
                    std::function<void(const std::string& reason)> failed = {}) const;

 private:
  // A connection of `c` to a database in memory, with foreign keys on.
  static void connect_in_memory(Conn& c);
  // A reader of the store's file, or none when it cannot be opened (the caller then reads
  // through the writer).
  static std::unique_ptr<Conn> open_reader(State& state);
  // A store made from nothing: built whole beside `db_file`, synced once and linked there;
  // true when this call put it in place (its folder is not synced yet).
  static bool build_fresh(const std::filesystem::path& db_file, const StoreOptions& options);
  // Checks the existing file at `path` on a thread and connection of its own; its finding
  // opens or shuts the state's write gate.
  static void start_check_beside(State& state, const std::string& path, std::chrono::milliseconds limit,
                                 std::function<void(const AppError&)> on_damage);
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
