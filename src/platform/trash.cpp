// The freedesktop trash: an entry goes to "files/NAME" and its origin and deletion time to
// "info/NAME.trashinfo". The info file is made first with O_EXCL, which reserves NAME
// against another trashing process; a failed move removes it again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/core/core.h"
#include "platform/folders.h"
#include "platform/trash.h"

namespace tw::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Percent-encodes a path for the Path= key (RFC 2396 unreserved and "/" stay).
std::string encode_path(const std::string& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::strchr("/-_.!~*'()", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string deletion_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

bool make_dir_0700(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
  return false;
}

bool ensure_trash_dirs(const fs::path& trash) {
  std::error_code ec;
  fs::create_directories(trash.parent_path(), ec);
  return make_dir_0700(trash) && make_dir_0700(trash / "files") && make_dir_0700(trash / "info");
}

// The mount point holding `p`: the highest ancestor on the same device.
fs::path mount_top(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "/";
  dev_t dev = st.st_dev;
  fs::path cur = p.parent_path();
  fs::path top = cur;
  while (true) {
    struct stat ps;
    if (::stat(cur.c_str(), &ps) != 0 || ps.st_dev != dev) break;
    top = cur;
    if (cur == cur.root_path()) break;
    cur = cur.parent_path();
  }
  return top;
}

// Reserves an info file for a name derived from `base` ("a.txt", "a.2.txt", ...).
// Answers the chosen name, or empty with errno set.
std::string reserve_name(const fs::path& trash, const std::string& base, const std::string& info_text) {
  fs::path b(base);
  std::string stem = b.stem().string();
  std::string ext = b.extension().string();
  if (stem.empty()) {  // ".env": the whole name is the stem
    stem = base;
    ext.clear();
  }
  for (int n = 1; n < 10000; ++n) {
    std::string name = n == 1 ? base : stem + "." + std::to_string(n) + ext;
    fs::path info = trash / "info" / (name + ".trashinfo");
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    // A name taken in "files" by an entry without info (left by another tool) is taken too.
    struct stat st;
    if (::lstat((trash / "files" / name).c_str(), &st) == 0) {
      ::close(fd);
      ::unlink(info.c_str());
      continue;
    }
    size_t done = 0;
    bool ok = true;
    while (done < info_text.size()) {
      ssize_t w = ::write(fd, info_text.data() + done, info_text.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += static_cast<size_t>(w);
    }
    int err = errno;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      ::unlink(info.c_str());
      errno = err;
      return {};
    }
    return name;
  }
  errno = EEXIST;
  return {};
}

// Tries one trash folder; answers the new path, or empty with errno set.
fs::path trash_into(const fs::path& trash, const fs::path& abs, const std::string& shown_path) {
  if (!ensure_trash_dirs(trash)) return {};
  std::string info = "[Trash Info]\nPath=" + encode_path(shown_path) + "\nDeletionDate=" + deletion_date() + "\n";
  std::string name = reserve_name(trash, abs.filename().string(), info);
  if (name.empty()) return {};
  fs::path dest = trash / "files" / name;
  if (::rename(abs.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink((trash / "info" / (name + ".trashinfo")).c_str());
    errno = err;
    return {};
  }
  return dest;
}

}  // namespace

fs::path move_to_trash(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) throw AppError::io(ec.message());
  abs = abs.lexically_normal();
  if (abs.filename().empty()) abs = abs.parent_path();
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) throw AppError::io(lossy_utf8(abs.string()) + ": " + errno_text(errno));
  if (abs == abs.root_path()) throw AppError::io("cannot trash the top folder");

  auto home_data = xdg_data_home();
  if (!home_data) throw AppError::io("no home folder for the trash");
  fs::path home_trash = *home_data / "Trash";
  fs::path moved = trash_into(home_trash, abs, abs.string());
  if (!moved.empty()) return moved;
  int err = errno;
  if (err != EXDEV) throw AppError::io(lossy_utf8(abs.string()) + ": " + errno_text(err));

  // Another file system: its own top-level trash, with the path relative to that top.
  fs::path top = mount_top(abs);
  fs::path top_trash = top / (".Trash-" + std::to_string(::getuid()));
  fs::path relative = abs.lexically_relative(top);
  moved = trash_into(top_trash, abs, relative.string());
  if (!moved.empty()) return moved;
  throw AppError::io(lossy_utf8(abs.string()) + ": " + errno_text(errno));
}

}  // namespace tw::platform
