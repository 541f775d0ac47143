#include "shell/asset_dirs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tw::shell {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

bool is_under(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// Walks `rel` one name at a time from `dir`, refusing every link: for kernels without
// openat2. Stricter than RESOLVE_BENEATH (links inside the folder are refused too).
int open_walking(int dir, const fs::path& rel) {
  UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!cur) return -1;
  std::vector<fs::path> names(rel.begin(), rel.end());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = names[i].string();
    if (name.empty() || name == "." || name == "..") return -1;
    bool last = i + 1 == names.size();
    int flags = last ? (kOpenFlags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    UniqueFd next(::openat(cur.get(), name.c_str(), flags));
    if (!next) return -1;
    cur = std::move(next);
  }
  return cur.release();
}

int open_beneath(int dir, const fs::path& rel) {
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) return open_walking(dir, rel);
  return static_cast<int>(fd);
}

// Keeps `entry` as the newest of `list`: an older entry for the same names is replaced (its
// descriptor closed), and the oldest entries go once the list is full.
template <class Entry>
void remember(std::vector<Entry>& list, Entry entry) {
  std::erase_if(list, [&](const Entry& e) { return e.canonical == entry.canonical && e.given == entry.given; });
  if (list.size() >= AssetDirs::kMaxEntries) list.erase(list.begin(), list.end() - (AssetDirs::kMaxEntries - 1));
  list.push_back(std::move(entry));
}

}  // namespace

bool AssetDirs::allow(const fs::path& dir) {
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  if (ec) return false;
  UniqueFd fd(::open(canon.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  fs::path given = fs::absolute(dir, ec).lexically_normal();
  if (ec) given = canon;
  std::lock_guard lock(mu_);
  remember(dirs_, Dir{canon, given, std::move(fd)});
  return true;
}

bool AssetDirs::allow_file(const fs::path& file) {
  std::error_code ec;
  fs::path canon = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(canon, ec)) return false;
  UniqueFd parent(::open(canon.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return false;
  fs::path given = fs::absolute(file, ec).lexically_normal();
  if (ec) given = canon;
  std::lock_guard lock(mu_);
  remember(files_, File{canon, given, std::move(parent), canon.filename().string()});
  return true;
}

UniqueFd AssetDirs::open(const std::string& raw) const {
  if (raw.empty() || raw.find('\0') != std::string::npos) return {};
  fs::path p = fs::path(raw);
  if (!p.is_absolute()) return {};
  p = p.lexically_normal();
  for (const auto& part : p) {
    if (part == "..") return {};
  }
  std::lock_guard lock(mu_);
  for (const auto& f : files_) {
    if (p != f.canonical && p != f.given) continue;
    UniqueFd fd(::openat(f.parent.get(), f.name.c_str(), kOpenFlags | O_NOFOLLOW));
    struct stat st;
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
  }
  for (const auto& d : dirs_) {
    for (const fs::path* root : {&d.canonical, &d.given}) {
      if (!is_under(p, *root)) continue;
      fs::path rel = p.lexically_relative(*root);
      if (rel.empty() || rel == ".") continue;
      UniqueFd fd(open_beneath(d.fd.get(), rel));
      if (!fd) continue;
      struct stat st;
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      return fd;
    }
  }
  return {};
}

}  // namespace tw::shell
