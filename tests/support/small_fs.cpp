#include "support/small_fs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tw::testing {

namespace fs = std::filesystem;

namespace {

bool write_proc(const std::string& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

SmallFilesystem::SmallFilesystem(const fs::path& at, size_t bytes) : at_(at) {
  fs::create_directories(at_);
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      reason_ = failed("unshare(CLONE_NEWNS)");
      return;
    }
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      reason_ = failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
      return;
    }
    // The same ids inside as outside: the files the program makes are the user's own.
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      reason_ = "the user namespace's id maps could not be written";
      return;
    }
  }
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    reason_ = failed("making / private");
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    reason_ = failed("mounting a tmpfs at " + at_.string());
    return;
  }
  mounted_ = true;
}

SmallFilesystem::~SmallFilesystem() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallFilesystem::fill() {
  const fs::path filler = at_ / ".filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(failed("open " + filler.string()));
  std::vector<char> block(1 << 20, 'f');
  for (size_t chunk = block.size(); chunk > 0; chunk /= 2) {
    while (::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
    }
  }
  ::close(fd);
  // Not one byte more, in a new file or an old one.
  fd = ::open((at_ / ".probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const bool wrote = ::write(fd, "x", 1) == 1;
    ::close(fd);
    ::unlink((at_ / ".probe").c_str());
    if (wrote) throw std::runtime_error("the filesystem at " + at_.string() + " still takes writes");
  }
}

void SmallFilesystem::free() { fs::remove(at_ / ".filler"); }

}  // namespace tw::testing
