#include "drivers/hermes/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/config_files/config_files.h"
#include "base/core/core.h"

namespace tw::hermes_env {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::error_code& ec) { throw AppError::io(ec.message()); }

// Makes `path` exist as a 0600 file before its content is replaced, so that the
// temporary copy inherits 0600 and the secrets are never readable by others.
void make_private(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail({errno, std::system_category()});
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) fail({err, std::system_category()});
}

void write_private(const fs::path& path, std::string_view bytes) {
  make_private(path);
  try {
    config_files::replace_file(path, bytes);
  } catch (const std::system_error& e) {
    fail(e.code());
  }
}

}  // namespace

fs::path env_backup_path(const fs::path& path) {
  fs::path out = path;
  out += ".bak";
  return out;
}

void write_env_file(const fs::path& path, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (line.find_first_of("\r\n") != std::string::npos) {
      throw AppError::invalid("环境变量的值不能包含换行: " + path.string());
    }
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    std::optional<std::string> old = read_file(path, ec);
    if (!old) fail(ec);
    write_private(env_backup_path(path), *old);
  }
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) fail(ec);
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  if (!text.empty()) text += '\n';
  write_private(path, text);
}

}  // namespace tw::hermes_env
