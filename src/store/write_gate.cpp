#include "store/write_gate.h"

#include <cstring>

#include "base/core/core.h"

namespace tw::store {

namespace {

// Every call goes to SQLite's own layer; only the calls that change a file (the database,
// its write-ahead log, a journal) wait for the gate first. Reads, locks and the shared
// memory index are untouched, so readers run while the check does.
struct GatedFile {
  sqlite3_file base;
  WriteGate* gate;
  sqlite3_file* real;  // the default layer's file, right behind this one in the same block
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<GatedFile*>(f)->real; }

int gated_close(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
int gated_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xRead(r, buf, n, at);
}
int gated_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  if (!reinterpret_cast<GatedFile*>(f)->gate->wait_for_decision()) return SQLITE_IOERR_WRITE;
  sqlite3_file* r = real_of(f);
  return r->pMethods->xWrite(r, buf, n, at);
}
int gated_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (!reinterpret_cast<GatedFile*>(f)->gate->wait_for_decision()) return SQLITE_IOERR_TRUNCATE;
  sqlite3_file* r = real_of(f);
  return r->pMethods->xTruncate(r, size);
}
int gated_sync(sqlite3_file* f, int flags) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xSync(r, flags);
}
int gated_file_size(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xFileSize(r, size);
}
int gated_lock(sqlite3_file* f, int level) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xLock(r, level);
}
int gated_unlock(sqlite3_file* f, int level) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xUnlock(r, level);
}
int gated_check_reserved(sqlite3_file* f, int* out) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xCheckReservedLock(r, out);
}
int gated_file_control(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xFileControl(r, op, arg);
}
int gated_sector_size(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xSectorSize(r);
}
int gated_device_characteristics(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xDeviceCharacteristics(r);
}
int gated_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xShmMap(r, region, size, extend, out);
}
int gated_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xShmLock(r, offset, n, flags);
}
void gated_shm_barrier(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  r->pMethods->xShmBarrier(r);
}
int gated_shm_unmap(sqlite3_file* f, int remove) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xShmUnmap(r, remove);
}
int gated_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xFetch(r, at, n, out);
}
int gated_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  sqlite3_file* r = real_of(f);
  return r->pMethods->xUnfetch(r, at, p);
}

// For files whose own layer has the shared-memory and mapping calls (version 3, as the
// default layer's database files have) and for those without (version 1).
const sqlite3_io_methods kGatedMethods3 = {
    3,
    gated_close, gated_read, gated_write, gated_truncate, gated_sync, gated_file_size,
    gated_lock, gated_unlock, gated_check_reserved, gated_file_control, gated_sector_size,
    gated_device_characteristics, gated_shm_map, gated_shm_lock, gated_shm_barrier,
    gated_shm_unmap, gated_fetch, gated_unfetch};
const sqlite3_io_methods kGatedMethods1 = {
    1,
    gated_close, gated_read, gated_write, gated_truncate, gated_sync, gated_file_size,
    gated_lock, gated_unlock, gated_check_reserved, gated_file_control, gated_sector_size,
    gated_device_characteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

struct WriteGate::Layer {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  WriteGate* gate = nullptr;
};

namespace {

WriteGate::Layer& layer_of(sqlite3_vfs* v) { return *static_cast<WriteGate::Layer*>(v->pAppData); }
sqlite3_vfs* real_vfs(sqlite3_vfs* v) { return layer_of(v).real; }

int layer_open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* g = reinterpret_cast<GatedFile*>(f);
  g->gate = layer_of(v).gate;
  g->real = reinterpret_cast<sqlite3_file*>(g + 1);
  g->base.pMethods = nullptr;
  int rc = real_vfs(v)->xOpen(real_vfs(v), name, g->real, flags, out_flags);
  if (g->real->pMethods) g->base.pMethods = g->real->pMethods->iVersion >= 3 ? &kGatedMethods3 : &kGatedMethods1;
  return rc;
}
int layer_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
  return real_vfs(v)->xDelete(real_vfs(v), name, sync_dir);
}
int layer_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return real_vfs(v)->xAccess(real_vfs(v), name, flags, out);
}
int layer_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return real_vfs(v)->xFullPathname(real_vfs(v), name, n, out);
}
void* layer_dl_open(sqlite3_vfs* v, const char* name) { return real_vfs(v)->xDlOpen(real_vfs(v), name); }
void layer_dl_error(sqlite3_vfs* v, int n, char* out) { real_vfs(v)->xDlError(real_vfs(v), n, out); }
void (*layer_dl_sym(sqlite3_vfs* v, void* lib, const char* sym))(void) {
  return real_vfs(v)->xDlSym(real_vfs(v), lib, sym);
}
void layer_dl_close(sqlite3_vfs* v, void* lib) { real_vfs(v)->xDlClose(real_vfs(v), lib); }
int layer_randomness(sqlite3_vfs* v, int n, char* out) { return real_vfs(v)->xRandomness(real_vfs(v), n, out); }
int layer_sleep(sqlite3_vfs* v, int us) { return real_vfs(v)->xSleep(real_vfs(v), us); }
int layer_current_time(sqlite3_vfs* v, double* out) { return real_vfs(v)->xCurrentTime(real_vfs(v), out); }
int layer_last_error(sqlite3_vfs* v, int n, char* out) { return real_vfs(v)->xGetLastError(real_vfs(v), n, out); }
int layer_current_time64(sqlite3_vfs* v, sqlite3_int64* out) {
  return real_vfs(v)->xCurrentTimeInt64(real_vfs(v), out);
}

std::atomic<unsigned> g_layers{0};

}  // namespace

WriteGate::WriteGate() : layer_(std::make_unique<Layer>()) {
  name_ = "tarnwheel-write-gate-" + std::to_string(g_layers.fetch_add(1) + 1);
  Layer& l = *layer_;
  l.real = sqlite3_vfs_find(nullptr);
  l.gate = this;
  sqlite3_vfs& v = l.vfs;
  // Version 2 is all the store's connections use: no system-call overrides pass through.
  v.iVersion = 2;
  v.szOsFile = static_cast<int>(sizeof(GatedFile)) + l.real->szOsFile;
  v.mxPathname = l.real->mxPathname;
  v.zName = name_.c_str();
  v.pAppData = &l;
  v.xOpen = layer_open;
  v.xDelete = layer_delete;
  v.xAccess = layer_access;
  v.xFullPathname = layer_full_pathname;
  v.xDlOpen = layer_dl_open;
  v.xDlError = layer_dl_error;
  v.xDlSym = layer_dl_sym;
  v.xDlClose = layer_dl_close;
  v.xRandomness = layer_randomness;
  v.xSleep = layer_sleep;
  v.xCurrentTime = layer_current_time;
  v.xGetLastError = layer_last_error;
  v.xCurrentTimeInt64 = layer_current_time64;
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) throw AppError::internal("cannot register the store's write gate");
}

WriteGate::WriteGate(std::function<bool()> first) : WriteGate() { first_ = std::move(first); }

WriteGate::~WriteGate() { sqlite3_vfs_unregister(&layer_->vfs); }

void WriteGate::decide(bool pass) {
  {
    std::lock_guard lock(mu_);
    if (decided()) return;
    state_.store(pass ? kPassed : kRefused, std::memory_order_release);
  }
  decided_.notify_all();
}

bool WriteGate::wait_for_decision() {
  if (!decided()) {
    std::unique_lock lock(mu_);
    if (first_ && !decided()) {
      // Under the lock: a second writer waits for this one's outcome instead of repeating it.
      if (!first_()) return false;
      first_ = nullptr;
      state_.store(kPassed, std::memory_order_release);
      lock.unlock();
      decided_.notify_all();
      return true;
    }
    decided_.wait(lock, [this] { return decided(); });
  }
  return passed();
}

}  // namespace tw::store
