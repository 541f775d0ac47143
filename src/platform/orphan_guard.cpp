#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/core/core.h"
#include "platform/orphan_guard.h"
#include "platform/proc_scan.h"
#include "platform/proc_tree.h"

namespace tw::platform {

namespace {

// One line whichever step failed; the system then runs without the forced-kill fallback.
constexpr std::string_view kUnavailable =
    "guardian 启动失败,强杀兜底已禁用(正常关闭仍由 kill_all 处理)";

struct Message {
  char op;  // 'R' register, 'U' unregister, 'K' kill all now (answered with one 'k')
  std::int32_t pgid;
};

// The guardian's working memory, reserved before fork() because the guardian must not
// allocate (it starts as a copy of a process that may have had other threads).
constexpr std::size_t kMaxGroups = 4096;
constexpr std::size_t kMaxProcs = 1 << 16;
ProcEntry g_table[kMaxProcs];
pid_t g_members[kMaxProcs];
pid_t g_groups[kMaxGroups];
std::size_t g_group_count = 0;
// "TARNWHEEL_LAUNCH=<instance>-": every contained child of this run carries an entry
// that starts so, and hands it down to what it starts.
char g_marker_prefix[128] = "";

void guardian_kill_all() {
  // Always a sweep: a tool that left its group and lost its parent is found by its marker.
  detail::kill_trees(0, g_groups, g_group_count, g_table, g_members, kMaxProcs,
                     g_marker_prefix[0] != '\0' ? g_marker_prefix : nullptr, true);
  g_group_count = 0;
  // And what no marker leads to (a tool that cleared its environment and left its session)
  // is still in the children's cgroup.
  if (const char* cgroup = detail::children_cgroup()) detail::kill_cgroup(cgroup);
}

// The children's cgroup goes once TarnWheel has: a cgroup can be removed once it is empty,
// which its members' deaths make it shortly after the kill.
void guardian_remove_cgroup() {
  const char* cgroup = detail::children_cgroup();
  if (cgroup == nullptr) return;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::rmdir(cgroup) == 0 || errno != EBUSY) return;
    const timespec pause{0, 20 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// "<cgroup2 mount><own cgroup>" of this process, or empty when it has no cgroup v2 home.
std::string own_cgroup_dir() {
  std::string rel;
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("0::", 0) == 0) rel = line.substr(3);
    }
  }
  if (rel.empty() || rel.front() != '/') return {};
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // "... <mount point> <options> [optional fields] - <fs type> <source> <super options>"
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    head >> id >> parent >> dev >> root >> point;
    // Only a mount of the hierarchy's root shows every cgroup under its own path.
    if (root != "/") continue;
    return rel == "/" ? point : point + rel;
  }
  return {};
}

// Makes the children's cgroup beside us, in our own cgroup. Nothing when cgroup v2 is not
// there, or our cgroup may not be changed by us (a session that was not delegated).
void make_children_cgroup(const std::string& instance, std::string* dir, int* procs_fd) {
  const std::string own = own_cgroup_dir();
  if (own.empty() || ::access((own + "/cgroup.procs").c_str(), W_OK) != 0) return;
  // A threaded cgroup takes threads, not processes (the root cgroup has no type file).
  if (std::ifstream type(own + "/cgroup.type"); type) {
    std::string t;
    type >> t;
    if (t != "domain") return;
  }
  const std::string mine = own + "/tarnwheel-" + instance;
  if (::mkdir(mine.c_str(), 0755) != 0) return;
  const int fd = ::open((mine + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ::rmdir(mine.c_str());
    return;
  }
  *dir = mine;
  *procs_fd = fd;
}

std::string make_instance_id() {
  unsigned char bytes[8] = {};
  ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    // The id only has to differ between runs on this machine; the clock does for that.
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(bytes, &t, sizeof bytes);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out = std::to_string(::getpid()) + ".";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void guardian_add(pid_t pgid) {
  for (std::size_t i = 0; i < g_group_count; ++i) {
    if (g_groups[i] == pgid) return;
  }
  if (g_group_count < kMaxGroups) g_groups[g_group_count++] = pgid;
}

void guardian_remove(pid_t pgid) {
  for (std::size_t i = 0; i < g_group_count; ++i) {
    if (g_groups[i] == pgid) {
      g_groups[i] = g_groups[--g_group_count];
      return;
    }
  }
}

// Forgets groups that have no member left, so that a recycled id is never killed.
void guardian_prune() {
  for (std::size_t i = 0; i < g_group_count;) {
    if (::kill(-g_groups[i], 0) != 0 && errno == ESRCH) {
      g_groups[i] = g_groups[--g_group_count];
    } else {
      ++i;
    }
  }
}

[[noreturn]] void guardian_main(int sock) {
  // Hold nothing of TarnWheel's: no pipe of an agent, no listening socket, and no
  // standard stream whose reader would wait for us.
  int null_fd = ::open("/dev/null", O_RDWR);
  for (int i = 0; i < 3; ++i) {
    if (null_fd >= 0 && null_fd != i) ::dup2(null_fd, i);
  }
  if (sock > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(sock - 1), 0U);
  if (::syscall(SYS_close_range, static_cast<unsigned>(sock + 1), ~0U, 0U) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != sock) ::close(fd);
    }
  }
  ::prctl(PR_SET_NAME, "tw-guardian");
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  g_group_count = 0;

  for (;;) {
    pollfd p{sock, POLLIN, 0};
    // The guardian sleeps until told something: it forgets the groups that emptied when a
    // message comes, and TarnWheel gives back what it sees empty when its children end.
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    guardian_prune();
    Message m{};
    ssize_t n = ::recv(sock, &m, sizeof m, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // TarnWheel has gone, however it went.
    if (n != static_cast<ssize_t>(sizeof m)) continue;
    if (m.op == 'R' && m.pgid > 1) guardian_add(m.pgid);
    if (m.op == 'U') guardian_remove(m.pgid);
    if (m.op == 'K') {
      guardian_kill_all();
      char ack = 'k';
      ::send(sock, &ack, 1, MSG_NOSIGNAL);
    }
  }
  guardian_kill_all();
  guardian_remove_cgroup();
  ::_exit(0);
}

}  // namespace

std::shared_ptr<OrphanGuard> OrphanGuard::start() {
  std::shared_ptr<OrphanGuard> guard(new OrphanGuard());
  guard->instance_ = make_instance_id();
  // Written before the fork: the guardian must not allocate.
  const std::string prefix = launch_marker_entry(guard->instance_ + "-");
  if (prefix.size() < sizeof g_marker_prefix) {
    std::memcpy(g_marker_prefix, prefix.c_str(), prefix.size() + 1);
  }
  // Made before the fork, so that the guardian holds its path without allocating.
  make_children_cgroup(guard->instance_, &guard->cgroup_, &guard->cgroup_fd_);
  detail::set_children_cgroup(guard->cgroup_.empty() ? nullptr : guard->cgroup_.c_str());
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    log_line("[orphan_guard]", kUnavailable);
    return guard;
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    log_line("[orphan_guard]", kUnavailable);
    return guard;
  }
  // Double fork: the guardian is not our child (nothing has to reap it) and leads its own
  // session, so neither a terminal's signals nor a kill of our group reach it.
  const pid_t mid = ::fork();
  if (mid == 0) {
    ::close(sv[0]);
    ::close(ready[0]);
    ::setsid();
    const pid_t g = ::fork();
    if (g == 0) {
      ::close(ready[1]);
      guardian_main(sv[1]);
    }
    std::int32_t pid = g;
    ssize_t ignored = ::write(ready[1], &pid, sizeof pid);
    (void)ignored;
    ::_exit(g > 0 ? 0 : 1);
  }
  ::close(sv[1]);
  ::close(ready[1]);
  if (mid <= 0) {
    ::close(ready[0]);
    ::close(sv[0]);
    log_line("[orphan_guard]", kUnavailable);
    return guard;
  }
  guard->fd_ = sv[0];
  guard->ready_fd_ = ready[0];
  guard->forker_ = mid;
  return guard;
}

void OrphanGuard::wait_started() {
  std::call_once(started_, [this] {
    if (forker_ <= 0) return;
    std::int32_t guardian = -1;
    ssize_t n;
    do {
      n = ::read(ready_fd_, &guardian, sizeof guardian);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof guardian)) guardian = -1;
    int st = 0;
    while (::waitpid(forker_, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(ready_fd_);
    ready_fd_ = -1;
    if (guardian <= 0) {
      // The socket stays open (another thread may be sending on it); nothing is sent on it
      // any more, and its far end is gone.
      failed_ = true;
      log_line("[orphan_guard]", kUnavailable);
      return;
    }
    guardian_pid_ = guardian;
  });
}

OrphanGuard::~OrphanGuard() {
  wait_started();
  if (fd_ >= 0) {
    kill_all();
    ::close(fd_);
  }
  if (cgroup_fd_ >= 0) ::close(cgroup_fd_);
  // Without a guardian the cgroup is ours to remove (with one, the guardian does once the
  // members it killed are gone); a cgroup still in use is left.
  if ((fd_ < 0 || failed_) && !cgroup_.empty()) ::rmdir(cgroup_.c_str());
}

std::string OrphanGuard::next_launch_marker() {
  return instance_ + "-" + std::to_string(launches_.fetch_add(1) + 1);
}

void OrphanGuard::send(char op, pid_t pgid) {
  if (fd_ < 0 || failed_) return;
  Message m{op, static_cast<std::int32_t>(pgid)};
  ssize_t n;
  do {
    n = ::send(fd_, &m, sizeof m, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) log_line("[orphan_guard]", std::string("guardian unreachable: ") + std::strerror(errno));
}

void OrphanGuard::register_group(pid_t pgid) {
  if (fd_ < 0 || pgid <= 1 || pgid == ::getpgrp()) return;
  std::lock_guard lock(mu_);
  if (groups_.size() >= kMaxGroups) {
    log_line("[orphan_guard]", "too many process groups registered; group " +
                                   std::to_string(pgid) + " is not guarded");
    return;
  }
  if (groups_.insert(pgid).second) send('R', pgid);
}

void OrphanGuard::unregister_group(pid_t pgid) {
  if (fd_ < 0) return;
  std::lock_guard lock(mu_);
  if (groups_.erase(pgid) > 0) send('U', pgid);
}

void OrphanGuard::forget_empty_groups() {
  if (fd_ < 0) return;
  std::lock_guard lock(mu_);
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (::kill(-*it, 0) != 0 && errno == ESRCH) {
      send('U', *it);
      it = groups_.erase(it);
    } else {
      ++it;
    }
  }
}

void OrphanGuard::kill_all() {
  wait_started();
  if (fd_ < 0 || failed_) return;
  std::lock_guard lock(mu_);
  send('K', 0);
  // The guardian answers once every registered tree has been sent SIGKILL.
  pollfd p{fd_, POLLIN, 0};
  char ack = 0;
  if (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::recv(fd_, &ack, 1, 0);
    (void)n;
  }
  if (ack != 'k') log_line("[orphan_guard]", "guardian did not confirm the kill");
  groups_.clear();
}

void orphan_guard_assign(const std::shared_ptr<OrphanGuard>& guard, pid_t pid) {
  if (!guard || pid <= 1) return;
  const pid_t pgid = ::getpgid(pid);
  if (pgid <= 1) return;
  guard->register_group(pgid);
}

}  // namespace tw::platform
