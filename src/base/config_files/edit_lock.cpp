// One mutex per configuration file path, for read-modify-write cycles, and the check that
// the file did not change under the cycle (an agent CLI rewriting its own file).
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/config_files/config_files.h"
#include "base/config_files/edit_context.h"

namespace tw::config_files {

namespace {

namespace fs = std::filesystem;

// An outside rewrite outlived every fresh start of one edit: something keeps rewriting it.
constexpr int kEditAttempts = 8;

std::string path_key(const fs::path& path) {
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  return key.lexically_normal().string();
}

std::shared_ptr<std::mutex> mutex_for(const std::string& key) {
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard l(registry_mu);
  auto& slot = registry[key];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  // Forget paths nobody edits any more, so the map stays as small as the live edits.
  for (auto it = registry.begin(); it != registry.end();) {
    if (it->second.expired())
      it = registry.erase(it);
    else
      ++it;
  }
  return m;
}

// What the file held when the edit (re)started: its bytes, or nothing when it did not
// exist. An unreadable file is not checked: the edit's own read reports it.
struct Snapshot {
  bool readable = true;
  std::optional<std::string> bytes;
};

Snapshot take_snapshot(const fs::path& path) {
  Snapshot s;
  std::error_code ec;
  s.bytes = read_file(path, ec);
  if (!s.bytes && ec.value() != ENOENT && ec.value() != ENOTDIR) s.readable = false;
  return s;
}

// A missing file and an empty one read alike: our writers create a file empty (to give it
// its mode) just before they replace it.
bool same_content(const Snapshot& a, const Snapshot& b) {
  auto text = [](const Snapshot& s) -> std::string_view { return s.bytes ? std::string_view(*s.bytes) : std::string_view(); };
  return text(a) == text(b);
}

struct EditContext {
  std::string key;
  Snapshot seen;
};

// The edits this thread is inside, innermost last.
thread_local std::vector<EditContext*> t_edits;

// Thrown through the caller's edit to start it over; deliberately not a std::exception, so
// the error conversions of the writers let it pass.
struct FileChangedDuringEdit {};

}  // namespace

void before_replace(const fs::path& path) {
  if (t_edits.empty()) return;
  const std::string key = path_key(path);
  for (auto it = t_edits.rbegin(); it != t_edits.rend(); ++it) {
    EditContext& c = **it;
    if (c.key != key) continue;
    if (!c.seen.readable) return;
    if (!same_content(c.seen, take_snapshot(path))) throw FileChangedDuringEdit{};
    return;
  }
}

void after_replace(const fs::path& path, std::string_view bytes) {
  if (t_edits.empty()) return;
  const std::string key = path_key(path);
  for (auto* c : t_edits) {
    if (c->key == key) c->seen = Snapshot{true, std::string(bytes)};
  }
}

void with_file_edit_lock(const fs::path& path, const std::function<void()>& edit) {
  const std::string key = path_key(path);
  auto m = mutex_for(key);
  std::lock_guard l(*m);
  for (int attempt = 1;; ++attempt) {
    EditContext ctx{key, take_snapshot(path)};
    t_edits.push_back(&ctx);
    try {
      edit();
      t_edits.pop_back();
      return;
    } catch (const FileChangedDuringEdit&) {
      t_edits.pop_back();
      if (attempt >= kEditAttempts) throw AppError::io(path.string() + " 正被其他程序反复改写，本次修改未写入，请稍后重试");
    } catch (...) {
      t_edits.pop_back();
      throw;
    }
  }
}

namespace {

// What the lock libraries call stale: their holders touch the folder every half of it.
constexpr auto kLockStale = std::chrono::seconds(10);
constexpr auto kLockWait = std::chrono::seconds(10);

bool lock_is_stale(const fs::path& lock) {
  std::error_code ec;
  const auto written = fs::last_write_time(lock, ec);
  return !ec && fs::file_time_type::clock::now() - written > kLockStale;
}

}  // namespace

void with_lock_folder(const fs::path& path, const std::function<void()>& edit) {
  const fs::path lock = fs::path(path.string() + ".lock");
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::mkdir(lock.c_str(), 0777) == 0) break;
    const int err = errno;
    if (err != EEXIST) {
      // No folder of ours to hold (a read-only home): the write below reports the real cause.
      edit();
      return;
    }
    if (lock_is_stale(lock)) {
      std::error_code ec;
      fs::remove(lock, ec);
      continue;
    }
    if (std::chrono::steady_clock::now() >= give_up)
      throw AppError::io(path.string() + " 正被其他程序锁定（" + lock.string() +
                         "），本次修改未写入，请稍后重试");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  struct Release {
    const fs::path& lock;
    ~Release() {
      std::error_code ec;
      fs::remove(lock, ec);
    }
  } release{lock};
  edit();
}

}  // namespace tw::config_files
