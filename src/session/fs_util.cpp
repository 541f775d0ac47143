#include "session/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/core/core.h"
#include "session/files.h"

namespace tw::session {
namespace detail {

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_regular_file_nofollow(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool is_dir_nofollow(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

fs::path bak_sibling(const fs::path& path, int64_t ms) {
  fs::path out = path;
  out += ".bak." + std::to_string(ms);
  return out;
}

std::string os_error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace detail

bool is_file_name_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void check_file_name_id(std::string_view id, std::string_view what) {
  if (!is_file_name_id(id)) {
    throw AppError::invalid(std::string(what) + " is not a valid file name: \"" + std::string(id) + "\"");
  }
}

int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void replace_file_contents(const fs::path& target, const fs::path& tmp, std::string_view content) {
  auto fail = [&](const char* step) {
    int err = errno;
    throw AppError::io(std::string(step) + " " + tmp.string() + ": " + std::strerror(err));
  };
  struct stat st {};
  bool had_target = ::stat(target.c_str(), &st) == 0;
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) fail("create");
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      errno = err;
      fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (had_target) ::fchmod(fd, st.st_mode & 07777);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    fail("fsync");
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    throw AppError::io("rename " + tmp.string() + " to " + target.string() + ": " + std::strerror(err));
  }
  // Make the rename itself durable.
  int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

namespace detail {
void copy_file_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw AppError::io(os_error_text(ec));
}
}  // namespace detail

void copy_dir_recursive(const fs::path& source, const fs::path& target) {
  using namespace detail;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) throw AppError::io(os_error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) throw AppError::io(os_error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw AppError::io(os_error_text(ec));
    fs::file_status st = it->symlink_status(ec);
    if (ec) throw AppError::io(os_error_text(ec));
    fs::path to = target / it->path().filename();
    if (fs::is_symlink(st)) {
      // A link could lead out of the session; it is not copied.
      log_line("[fork]", "skipping symbolic link " + it->path().string());
    } else if (fs::is_directory(st)) {
      copy_dir_recursive(it->path(), to);
    } else {
      copy_file_over(it->path(), to);
    }
  }
}

}  // namespace tw::session
