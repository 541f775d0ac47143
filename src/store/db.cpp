#include "store/db.h"

#include <ctime>

namespace tw::store {

AppError sqlite_error(sqlite3* db) { return AppError::io(sqlite3_errmsg(db)); }

void check_joined(Conn& c) {
  if (c.txn_open_ && sqlite3_get_autocommit(c.db_) != 0) {
    throw AppError::io(c.txn_lost_.empty() ? std::string("the step's transaction was rolled back") : c.txn_lost_);
  }
}

void note_failure(Conn& c, const std::string& message) {
  if (c.txn_open_ && c.txn_lost_.empty() && sqlite3_get_autocommit(c.db_) != 0) c.txn_lost_ = message;
}

sqlite3_stmt* StmtCache::take(std::string_view sql, std::string& key) {
  auto it = entries.find(sql);
  if (it == entries.end()) return nullptr;
  auto node = entries.extract(it);
  key = std::move(node.key());
  return node.mapped();
}

void StmtCache::give(std::string key, sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (entries.size() >= kCapacity || !entries.emplace(std::move(key), st).second) {
    sqlite3_finalize(st);  // full, or a nested use already put its copy back
  }
}

void StmtCache::clear() {
  for (auto& [sql, st] : entries) sqlite3_finalize(st);
  entries.clear();
}

void clear_statement_cache(Conn& c) {
  if (c.cache_) c.cache_->clear();
}

Stmt::Stmt(Conn& c, std::string_view sql) : conn_(&c), db_(c.db()), cache_(c.cache_.get()) {
  check_joined(c);
  if (cache_) st_ = cache_->take(sql, key_);
  if (st_) return;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) !=
      SQLITE_OK) {
    throw failed();
  }
  if (c.read_only_ && !sqlite3_stmt_readonly(st_)) {
    sqlite3_finalize(st_);
    st_ = nullptr;
    throw AppError::internal("a write was sent to a store reader: " + std::string(sql.substr(0, 80)));
  }
  if (cache_) key_.assign(sql);
}

AppError Stmt::failed() {
  AppError e = sqlite_error(db_);
  note_failure(*conn_, e.text());
  return e;
}

Stmt::~Stmt() {
  if (cache_ && st_) {
    cache_->give(std::move(key_), st_);
  } else {
    sqlite3_finalize(st_);
  }
}

namespace {
void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw sqlite_error(db);
}
}  // namespace

Stmt& Stmt::bind(int i, int64_t v) {
  check_bind(db_, sqlite3_bind_int64(st_, i, v));
  return *this;
}
Stmt& Stmt::bind_real(int i, double v) {
  check_bind(db_, sqlite3_bind_double(st_, i, v));
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  check_bind(db_, sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  return *this;
}
Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind_null(i);
}
Stmt& Stmt::bind(int i, std::optional<int64_t> v) { return v ? bind(i, *v) : bind_null(i); }
Stmt& Stmt::bind_null(int i) {
  check_bind(db_, sqlite3_bind_null(st_, i));
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw failed();
}

int64_t Stmt::run() {
  while (step()) {
  }
  return sqlite3_changes64(db_);
}

int Stmt::type(int col) const { return sqlite3_column_type(st_, col); }
bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int64_t Stmt::int64(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(st_, col); }
std::string Stmt::text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
}
std::string_view Stmt::view(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string_view();
}
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
std::optional<std::string_view> Stmt::opt_view(int col) const {
  // The statement belongs to one thread at a time, so its column may be read as a value.
  sqlite3_value* v = sqlite3_column_value(st_, col);
  if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
  auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
}
std::optional<int64_t> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

void exec(Conn& c, std::string_view sql) {
  check_joined(c);
  std::string s(sql);
  char* err = nullptr;
  if (sqlite3_exec(c.db(), s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(c.db());
    sqlite3_free(err);
    note_failure(c, msg);
    throw AppError::io(msg);
  }
}

int64_t query_int(Conn& c, std::string_view sql) {
  Stmt st(c, sql);
  if (!st.step()) throw AppError::io("query returned no rows");
  return st.int64(0);
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1'000'000'000;
  int64_t ns = ns_total % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (ns != 0) {
    char frac[16];
    if (ns % 1'000'000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ns / 1'000'000));
    else if (ns % 1'000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(ns / 1'000));
    else std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    out += frac;
  }
  return out + "+00:00";
}

std::string Conn::now_text() const { return rfc3339(now()); }

void Conn::forget_committed_statuses() {
  for (int64_t id : statuses_in_txn_) unsaved_statuses_.erase(id);
  statuses_in_txn_.clear();
}

void in_transaction(Conn& c, const std::function<void()>& body) {
  const bool outer = sqlite3_get_autocommit(c.db()) != 0;
  exec(c, outer ? "BEGIN IMMEDIATE" : "SAVEPOINT tw_nested");
  if (outer) {
    c.txn_open_ = true;
    c.txn_lost_.clear();
  }
  const size_t statuses_before = c.statuses_in_txn_.size();
  // Whatever way the body ends, the transaction is ours no more.
  struct Close {
    Conn& c;
    bool outer;
    ~Close() {
      if (!outer) return;
      c.txn_open_ = false;
      c.txn_lost_.clear();
      c.statuses_in_txn_.clear();
    }
  } close{c, outer};
  try {
    body();
  } catch (...) {
    // A failed rollback cannot be reported better than the error that caused it.
    if (outer) {
      sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
      sqlite3_exec(c.db(), "ROLLBACK TO tw_nested; RELEASE tw_nested", nullptr, nullptr, nullptr);
      c.statuses_in_txn_.resize(statuses_before);
    }
    throw;
  }
  if (!outer) {
    exec(c, "RELEASE tw_nested");
    return;
  }
  // A body that caught a failure which cost the transaction: that failure is the answer.
  check_joined(c);
  try {
    exec(c, "COMMIT");
    c.forget_committed_statuses();
  } catch (...) {
    // A commit that fails (a full disk) may leave the transaction open, and every later
    // statement would then wait in it for a commit that never comes.
    if (sqlite3_get_autocommit(c.db()) == 0) sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace tw::store
