#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/any_io_executor.hpp>

#include "base/core/core.h"

namespace tw::platform {

// An eventfd that turns readable, and stays so, once the pair is closed. Readers poll it
// beside the master: closing a descriptor does not wake a read blocked on it in another
// thread, and a process that escaped the kill could keep the terminal side open forever.
struct PtyCloseSignal {
  int fd = -1;
  PtyCloseSignal() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PtyCloseSignal() {
    if (fd >= 0) ::close(fd);
  }
  void fire() const {
    if (fd < 0) return;
    const uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
  }
};

namespace {

std::string cause() { return std::strerror(errno); }

winsize cells(uint16_t cols, uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols == 0 ? 1 : cols;
  ws.ws_row = rows == 0 ? 1 : rows;
  return ws;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reader and writer

PtyReader::PtyReader(PtyReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)), closed_(std::move(o.closed_)) {}
PtyReader& PtyReader::operator=(PtyReader&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
    closed_ = std::move(o.closed_);
  }
  return *this;
}
PtyReader::~PtyReader() { close_fd(fd_); }

ssize_t PtyReader::read(char* buf, std::size_t n) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {closed_ ? closed_->fd : -1, POLLIN, 0}};
  const int r = ::poll(fds, 2, -1);
  if (r < 0) return -1;
  if (fds[1].revents != 0) return 0;
  const ssize_t got = ::read(fd_, buf, n);
  // Linux answers EIO once no process holds the terminal side open any more.
  if (got < 0 && errno == EIO) return 0;
  return got;
}

bool PtyReader::ready() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {closed_ ? closed_->fd : -1, POLLIN, 0}};
  return ::poll(fds, 2, 0) > 0;
}

PtyWriter::PtyWriter(PtyWriter&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
PtyWriter& PtyWriter::operator=(PtyWriter&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
PtyWriter::~PtyWriter() { close_fd(fd_); }

bool PtyWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd_, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The pair

PtyPair PtyPair::open(uint16_t cols, uint16_t rows) {
  PtyPair p;
  p.master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master_ < 0) throw AppError::internal("openpty: " + cause());
  char name[128];
  if (::grantpt(p.master_) != 0 || ::unlockpt(p.master_) != 0 || ::ptsname_r(p.master_, name, sizeof name) != 0) {
    throw AppError::internal("openpty: " + cause());
  }
  p.slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave_ < 0) throw AppError::internal("openpty: " + cause());
  winsize ws = cells(cols, rows);
  if (::ioctl(p.master_, TIOCSWINSZ, &ws) != 0) throw AppError::internal("openpty: " + cause());
  p.closed_ = std::make_shared<PtyCloseSignal>();
  if (p.closed_->fd < 0) throw AppError::internal("openpty: " + cause());
  return p;
}

PtyPair::PtyPair(PtyPair&& o) noexcept
    : master_(std::exchange(o.master_, -1)), slave_(std::exchange(o.slave_, -1)), closed_(std::move(o.closed_)) {}

PtyPair& PtyPair::operator=(PtyPair&& o) noexcept {
  if (this != &o) {
    close();
    close_fd(master_);
    close_fd(slave_);
    master_ = std::exchange(o.master_, -1);
    slave_ = std::exchange(o.slave_, -1);
    closed_ = std::move(o.closed_);
  }
  return *this;
}

PtyPair::~PtyPair() {
  close();
  close_fd(slave_);
  close_fd(master_);
}

ChildProcess PtyPair::spawn(SpawnOptions options, const boost::asio::any_io_executor& ex) {
  options.controlling_tty = slave_;
  options.in = options.out = options.err = Stdio::kInherit;
  ChildProcess child = ChildProcess::spawn(options, ex);
  // Only the child holds the terminal side now, so its end (and that of everything it
  // started) is the end of the stream.
  close_fd(slave_);
  return child;
}

PtyReader PtyPair::clone_reader() {
  const int fd = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw AppError::internal("clone reader: " + cause());
  return PtyReader(fd, closed_);
}

PtyWriter PtyPair::take_writer() {
  const int fd = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw AppError::internal("take writer: " + cause());
  return PtyWriter(fd);
}

bool PtyPair::resize(uint16_t cols, uint16_t rows) {
  if (master_ < 0) return false;
  winsize ws = cells(cols, rows);
  return ::ioctl(master_, TIOCSWINSZ, &ws) == 0;
}

void PtyPair::close() {
  if (closed_) closed_->fire();
}

}  // namespace tw::platform
