#include "base/core/line_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tw {

namespace {

// One read; large enough that a big file costs few calls, small beside what it saves.
constexpr size_t kBlock = 256u << 10;

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::optional<LineFile> LineFile::open(const std::filesystem::path& path, std::error_code& ec, bool regular_only) {
  ec.clear();
  int flags = O_RDONLY | O_CLOEXEC;
  if (regular_only) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    ec = last_error();
    return std::nullopt;
  }
  if (regular_only) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ec = std::error_code(EINVAL, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
  }
  return LineFile(fd);
}

LineFile::LineFile(LineFile&& other) noexcept { *this = std::move(other); }

LineFile& LineFile::operator=(LineFile&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  buf_ = std::move(other.buf_);
  cap_ = std::exchange(other.cap_, 0);
  begin_ = other.begin_;
  end_ = other.end_;
  scanned_ = other.scanned_;
  buf_offset_ = other.buf_offset_;
  read_offset_ = other.read_offset_;
  piece_offset_ = other.piece_offset_;
  eof_ = other.eof_;
  done_ = other.done_;
  error_ = other.error_;
  return *this;
}

LineFile::~LineFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LineFile::rewind() {
  begin_ = end_ = scanned_ = 0;
  buf_offset_ = read_offset_ = piece_offset_ = 0;
  eof_ = done_ = false;
  error_.clear();
}

// Reads the next block behind what is held, first moving what is held to the front (or
// growing the buffer when one line fills it).
bool LineFile::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    buf_offset_ += begin_;
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (cap_ - end_ < kBlock) {
    size_t grown = std::max(cap_ * 2, end_ + kBlock);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = grown;
  }
  for (;;) {
    ssize_t n = ::pread(fd_, buf_.get() + end_, cap_ - end_, static_cast<off_t>(read_offset_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = last_error();
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    read_offset_ += static_cast<uint64_t>(n);
    return true;
  }
}

bool LineFile::next(std::string_view& piece) {
  if (done_ || fd_ < 0) return false;
  for (;;) {
    const char* base = buf_.get();
    if (end_ > scanned_) {
      const void* nl = std::memchr(base + scanned_, '\n', end_ - scanned_);
      if (nl) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        piece = std::string_view(base + begin_, at - begin_);
        piece_offset_ = buf_offset_ + begin_;
        begin_ = scanned_ = at + 1;
        return true;
      }
      scanned_ = end_;
    }
    if (eof_) {
      piece = std::string_view(base + begin_, end_ - begin_);
      piece_offset_ = buf_offset_ + begin_;
      begin_ = end_;
      done_ = true;
      return true;
    }
    if (!fill()) {
      done_ = true;
      return false;
    }
  }
}

std::optional<std::string> LineFile::read_at(uint64_t offset, size_t length) const {
  std::string out(length, '\0');
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return out;
}

std::optional<size_t> LineFile::read_up_to(uint64_t offset, char* out, size_t length) const {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace tw
