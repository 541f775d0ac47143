#include "drivers/driver/usage_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <simdjson.h>

#include "base/core/core.h"

namespace tw::usage::detail {

namespace {
constexpr size_t kBlock = 1 << 20;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

bool for_each_file_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& f) {
  // O_NONBLOCK so that a FIFO given a session file's name cannot hang the scan in open();
  // anything but a regular file is then refused.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return false;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string buf;
  size_t used = 0;  // bytes of buf holding data
  // A file that is not UTF-8 throughout contributes nothing, not the lines before or
  // around its bad bytes: one fast pass checks it before any line is given out.
  for (;;) {
    if (buf.size() - used < kBlock) buf.resize(used + kBlock);
    ssize_t n = ::read(file.fd, buf.data() + used, kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    used += static_cast<size_t>(n);
    // A sequence never holds a line feed, so whole lines can be checked on their own.
    size_t last_nl = n == 0 ? used : std::string_view(buf.data(), used).rfind('\n');
    if (last_nl == std::string_view::npos) continue;
    size_t checked = n == 0 ? used : last_nl + 1;
    if (!simdjson::validate_utf8(buf.data(), checked)) return false;
    std::memmove(buf.data(), buf.data() + checked, used - checked);
    used -= checked;
    if (n == 0) break;
  }
  if (::lseek(file.fd, 0, SEEK_SET) != 0) return false;
  used = 0;
  for (;;) {
    if (buf.size() - used < kBlock) buf.resize(used + kBlock);
    ssize_t n = ::read(file.fd, buf.data() + used, kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    size_t last_nl = std::string_view(buf.data(), used).rfind('\n');
    if (last_nl == std::string_view::npos) continue;  // one line longer than a block: keep reading
    for_each_line(std::string_view(buf.data(), last_nl + 1), [&](std::string_view line, size_t) { f(line); });
    size_t rest = used - (last_nl + 1);
    std::memmove(buf.data(), buf.data() + last_nl + 1, rest);
    used = rest;
  }
  if (used > 0) for_each_line(std::string_view(buf.data(), used), [&](std::string_view line, size_t) { f(line); });
  return true;
}

std::optional<El> LineParser::parse(std::string_view line) {
  El out;
  auto error = parser_.parse(line.data(), line.size(), true).get(out);
  if (error == simdjson::UTF8_ERROR) {
    lossy_ = lossy_utf8(line);
    error = parser_.parse(lossy_.data(), lossy_.size(), true).get(out);
  }
  if (error != simdjson::SUCCESS) return std::nullopt;
  return out;
}

std::string name_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace tw::usage::detail
