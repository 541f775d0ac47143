#include "drivers/driver/usage_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <simdjson.h>

#include "base/core/core.h"

namespace tw::usage::detail {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Up to `size` bytes; 0 at the end of the file, less than 0 on a read error.
ssize_t read_some(int fd, char* at, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, at, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

void FileLines::reserve(size_t size, size_t keep) {
  if (size <= cap_) return;
  size_t cap = std::max(size, cap_ * 2);
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  if (keep > 0) std::memcpy(bigger.get(), buf_.get(), keep);
  buf_ = std::move(bigger);
  cap_ = cap;
}

bool FileLines::each_line(const std::filesystem::path& path,
                          const std::function<void(std::string_view)>& f) {
  // O_NONBLOCK so that a FIFO given a session file's name cannot hang the scan in open();
  // anything but a regular file is then refused.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return false;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A file that is not UTF-8 throughout contributes nothing, not the lines before or
  // around its bad bytes, so all of it is checked before any line is given out.
  size_t used = 0;
  for (;;) {
    reserve(used + block_, used);
    ssize_t n = read_some(file.fd, buf_.get() + used, block_);
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > whole_) {
      if (!check_rest(file.fd, used) || ::lseek(file.fd, 0, SEEK_SET) != 0) return false;
      lines_in_blocks(file.fd, f);
      return true;
    }
  }
  if (!simdjson::validate_utf8(buf_.get(), used)) return false;
  for_each_line(std::string_view(buf_.get(), used),
                [&](std::string_view line, size_t) { f(line); });
  return true;
}

// The last line feed of buf_[0, end), looked for only in [fresh, end): a line longer than
// many blocks is not searched again at every block.
size_t FileLines::last_line_feed(size_t fresh, size_t end) const {
  size_t at = std::string_view(buf_.get() + fresh, end - fresh).rfind('\n');
  return at == std::string_view::npos ? at : fresh + at;
}

// Checks the rest of a file too large to hold, whose first `used` bytes are in the buffer.
bool FileLines::check_rest(int fd, size_t used) {
  for (size_t fresh = 0;;) {
    // A sequence never holds a line feed, so whole lines can be checked on their own.
    size_t last_nl = last_line_feed(fresh, used);
    if (last_nl != std::string_view::npos) {
      size_t checked = last_nl + 1;
      if (!simdjson::validate_utf8(buf_.get(), checked)) return false;
      std::memmove(buf_.get(), buf_.get() + checked, used - checked);
      used -= checked;
    }
    reserve(used + block_, used);
    ssize_t n = read_some(fd, buf_.get() + used, block_);
    if (n < 0) return false;
    if (n == 0) return simdjson::validate_utf8(buf_.get(), used);
    fresh = used;
    used += static_cast<size_t>(n);
  }
}

void FileLines::lines_in_blocks(int fd, const std::function<void(std::string_view)>& f) {
  size_t used = 0;
  for (;;) {
    reserve(used + block_, used);
    ssize_t n = read_some(fd, buf_.get() + used, block_);
    if (n <= 0) break;
    const size_t fresh = used;
    used += static_cast<size_t>(n);
    size_t last_nl = last_line_feed(fresh, used);
    if (last_nl == std::string_view::npos) continue;  // one line longer than a block: keep reading
    for_each_line(std::string_view(buf_.get(), last_nl + 1),
                  [&](std::string_view line, size_t) { f(line); });
    size_t rest = used - (last_nl + 1);
    std::memmove(buf_.get(), buf_.get() + last_nl + 1, rest);
    used = rest;
  }
  if (used > 0)
    for_each_line(std::string_view(buf_.get(), used),
                  [&](std::string_view line, size_t) { f(line); });
}

bool for_each_file_line(const std::filesystem::path& path,
                        const std::function<void(std::string_view)>& f) {
  return FileLines().each_line(path, f);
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
